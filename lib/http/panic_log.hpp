#pragma once
// The line a handler's escaping exception leaves on standard error: a bug
// to report, with the client it served and a trace.

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// "2026/12/17 11:00:00 http: panic serving ip:port: what\n" and the trace.
// The failure's text may carry what a client sent: its control bytes are
// escaped, so it cannot forge lines.
std::string panicLine(std::time_t now, std::string_view remote, std::string_view what, std::string_view trace);

// Writes the panic line, with the calling thread's trace, and flushes.
void logPanic(std::string_view remote, std::string_view what);

}  // namespace http
