#pragma once
// Standard output, one event at a time. Every call writes its bytes in one
// piece and flushes them, so lines from different threads never interleave
// and they show at once through a pipe or a service manager.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

namespace console {

// Writes text as it is; when the text before it left a line open, and
// text does not start with a line break, a line break first.
void print(std::string_view text);

// Writes text and a line break.
void println(std::string_view text);

// Sends what follows to standard error instead: for a command whose
// standard output carries only its answer.
void toStandardError();

// Lets one line through a period, for a failure that may come with every
// request: the console shows it without being flooded. Any thread.
class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    explicit Throttle(Clock::duration period) : period_(period) {}
    bool allow(Clock::time_point now = Clock::now());

private:
    const Clock::duration period_;
    std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
};

}  // namespace console
