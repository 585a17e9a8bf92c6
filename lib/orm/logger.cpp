/*
 * Builds the text of entries for failed statements, slow statements and the layer's own errors,
 * and prints them to the console. Logger::trace and Logger::error first make a body that starts
 * with the caller's location, then logEntry puts the time stamp before it, and the finished entry
 * goes to console::print in one call. The body functions escape statement and error texts before
 * joining them to the colour codes, so the entry's own escapes stay intact.
 */
#include "orm/logger.hpp"

#include <cstdio>
#include <ctime>

#include "console/console.hpp"
#include "escape/escape.hpp"

namespace orm {

namespace {

std::string milliseconds(double ms) {
    // Three decimals keep microseconds, rounded: 12.3456 gives "12.346".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", ms);
    return buf;
}

std::string rowsText(std::int64_t rows) {
    return rows < 0 ? "-" : std::to_string(rows);
}

}  // namespace

std::string logLocation(const std::source_location& loc) {
    return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

std::string logEntry(std::chrono::system_clock::time_point now, std::string_view body) {
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // The _r form fills the caller's tm, so loops on different threads can log at once without
    // sharing localtime's static buffer.
    localtime_r(&tt, &tm);
    char stamp[64];
    // tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 0 print as 2024/01.
    std::snprintf(stamp, sizeof stamp, "\r\n%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = stamp;
    out += body;
    // The empty test must come first, as back() on an empty view is undefined.
    if (body.empty() || body.back() != '\n') out += '\n';
    return out;
}

std::string failedBody(std::string_view location, std::string_view errorText, double ms, std::int64_t rows,
                       std::string_view sql) {
    std::string out = "\x1b[31;1m";
    out.append(location).append(" \x1b[35;1m").append(escape::controls(errorText)).append("\n\x1b[0m\x1b[33m[");
    out.append(milliseconds(ms)).append("ms] \x1b[34;1m[rows:").append(rowsText(rows)).append("]\x1b[0m ");
    out.append(escape::controls(sql));
    return out;
}

std::string slowBody(std::string_view location, std::chrono::milliseconds threshold, double ms, std::int64_t rows,
                     std::string_view sql) {
    std::string out = "\x1b[32m";
    out.append(location).append(" \x1b[33mSLOW SQL >= ").append(std::to_string(threshold.count()));
    out.append("ms\n\x1b[0m\x1b[31;1m[").append(milliseconds(ms)).append("ms] \x1b[33m[rows:");
    out.append(rowsText(rows)).append("]\x1b[35m ").append(escape::controls(sql)).append("\x1b[0m");
    return out;
}

std::string errorBody(std::string_view location, std::string_view message) {
    std::string out = "\x1b[35m";
    out.append(location).append("\n\x1b[0m\x1b[31m[error] \x1b[0m").append(escape::controls(message));
    return out;
}

void Logger::trace(const std::source_location& loc, std::chrono::steady_clock::duration elapsed, std::int64_t rows,
                   std::string_view sql, const Error* err) const {
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::string location = logLocation(loc);
    // The threshold is not tested again here: without an error any duration is written as slow, so
    // callers ask logs() first.
    std::string body = err == nullptr ? slowBody(location, slowThreshold, ms, rows, sql)
                                      : failedBody(location, err->text, ms, rows, sql);
    console::print(logEntry(std::chrono::system_clock::now(), body));
}

void Logger::error(const std::source_location& loc, std::string_view message) const {
    console::print(logEntry(std::chrono::system_clock::now(), errorBody(logLocation(loc), message)));
}

}  // namespace orm
