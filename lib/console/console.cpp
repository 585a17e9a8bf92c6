#include "console/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace console {

namespace {

// Every write to standard output goes through here, under this lock.
std::mutex mutex;
// Whether the last text written ended inside a line; guarded by mutex.
bool lineOpen = false;
std::FILE* out = stdout;  // guarded by mutex

}  // namespace

void print(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(mutex);
    // A line left open (the start-up error is printed without a line
    // break) is ended before the next one starts.
    if (lineOpen && text.front() != '\n' && !text.starts_with("\r\n")) std::fputc('\n', out);
    std::fwrite(text.data(), 1, text.size(), out);
    lineOpen = text.back() != '\n';
    std::fflush(out);
}

void println(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    print(line);
}

void toStandardError() {
    std::lock_guard lock(mutex);
    out = stderr;
}

bool Throttle::allow(Clock::time_point now) {
    const Clock::rep at = now.time_since_epoch().count();
    Clock::rep next = next_.load(std::memory_order_relaxed);
    while (at >= next)
        if (next_.compare_exchange_weak(next, at + period_.count(), std::memory_order_relaxed)) return true;
    return false;
}

}  // namespace console
