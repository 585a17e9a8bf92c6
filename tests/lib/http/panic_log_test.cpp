/*
 * Checks the text logged when a handler fails: a time stamp, the client, the failure with its
 * control bytes escaped, and then the trace.
 */
#include "http/panic_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(PanicLine, StampClientEscapedFailureAndTrace) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const std::time_t at = 1797411553;  // Wed, 16 Dec 2026 08:59:13 UTC
    struct Case {
        const char* what;
        const char* trace;
        const char* line;
    };
    // An empty failure still gives a whole line ending in ": " and a newline. The trace, unlike
    // the failure text, keeps its line breaks.
    const Case cases[] = {
        {"boom", "", "2026/12/16 08:59:13 http: panic serving 127.0.0.1:5000: boom\n"},
        {"boom", "frame 1\nframe 2\n",
         "2026/12/16 08:59:13 http: panic serving 127.0.0.1:5000: boom\nframe 1\nframe 2\n"},
        // What a client sent cannot start a line or a terminal escape.
        {"at /\x1b[2J\r\n2024/01/01 forged", "",
         "2026/12/16 08:59:13 http: panic serving 127.0.0.1:5000: at /\\x1b[2J\\x0d\\x0a2024/01/01 forged\n"},
        {"", "", "2026/12/16 08:59:13 http: panic serving 127.0.0.1:5000: \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::panicLine(at, "127.0.0.1:5000", c.what, c.trace), c.line) << c.what;
}

}  // namespace
