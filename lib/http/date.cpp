/*
 * Formats times as HTTP's GMT date text and caches the current second's text per thread, which
 * needs no lock.
 */
#include "http/date.hpp"

#include <chrono>

namespace http {

std::string formatDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// The view points into this thread's cached string, which a later call in another second
// overwrites.
std::string_view currentDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != cachedSecond) {
        cached = formatDate(now);
        cachedSecond = now;
    }
    return cached;
}

}  // namespace http
