/*
 * Keeps the byte count and the shed notices with relaxed atomics alone; compare-and-swap makes
 * each check and its update one step between threads.
 */
#include "http/budget.hpp"

namespace http {

namespace {

constexpr auto kTellEvery = std::chrono::seconds(10);

}  // namespace

bool Budget::reserve(std::size_t n, std::size_t total) {
    const std::size_t bound = total <= kSmallRequest ? limit_ : limit_ - limit_ / 4;
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Testing n first keeps bound - n from wrapping. A failed exchange reloads used, so the
        // bound is checked again.
        if (n > bound || used > bound - n) {
            refusals_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

bool Budget::noteShed(std::size_t count, std::chrono::steady_clock::time_point now) {
    shed_.fetch_add(count, std::memory_order_relaxed);
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::int64_t told = toldAt_.load(std::memory_order_relaxed);
    const std::int64_t every = std::chrono::milliseconds(kTellEvery).count();
    // Of several threads due at once, only the one whose exchange succeeds gets true.
    return (told == INT64_MIN || ms - told >= every) &&
           toldAt_.compare_exchange_strong(told, ms, std::memory_order_relaxed);
}

}  // namespace http
