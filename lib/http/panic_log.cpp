/*
 * Reports an exception on standard error: logPanic gathers up to 64 stack frames as text, and
 * panicLine puts the local time, the peer and the escaped message in front.
 */
#include "http/panic_log.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "escape/escape.hpp"

namespace http {

namespace {

constexpr std::size_t kMaxTrace = std::size_t{64} * 1024;

}  // namespace

std::string panicLine(std::time_t now, std::string_view remote, std::string_view what, std::string_view trace) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(stamp) + "http: panic serving " + std::string(remote) + ": " + escape::controls(what) + "\n" +
           std::string(trace);
}

void logPanic(std::string_view remote, std::string_view what) {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string trace;
    // The result is one allocated block, so a single free releases the strings too; null on
    // failure leaves the trace empty.
    if (char** symbols = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n && trace.size() < kMaxTrace; ++i) trace.append(symbols[i]).push_back('\n');
        std::free(symbols);
    }
    // The loop tests the size before appending, so the last symbol can overshoot the cap.
    trace.resize(std::min(trace.size(), kMaxTrace));
    std::string line = panicLine(std::time(nullptr), remote, what, trace);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace http
