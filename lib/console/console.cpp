#include "console/console.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace console {

namespace {

// Whether the last text written ended inside a line; guarded by stdout's
// lock. Atomic only for ThreadSanitizer, which does not take flockfile for
// a lock; the lock orders the accesses.
std::atomic<bool> lineOpen{false};

}  // namespace

void print(std::string_view text) {
    if (text.empty()) return;
    std::FILE* out = stdout;
    flockfile(out);
    // A line left open (the start-up error is printed without a line
    // break) is ended before the next one starts.
    if (lineOpen.load(std::memory_order_relaxed) && text.front() != '\n' && !text.starts_with("\r\n"))
        std::fputc('\n', out);
    std::fwrite(text.data(), 1, text.size(), out);
    lineOpen.store(text.back() != '\n', std::memory_order_relaxed);
    std::fflush(out);
    funlockfile(out);
}

void println(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    print(line);
}

}  // namespace console
