#include "escape/escape.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

TEST(EscapeQuote, EscapesWhatCouldBreakOrHideInAnErrorText) {
    struct Case {
        std::string_view why, in, out;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain", "https://oauth2.example/token?a=1", R"("https://oauth2.example/token?a=1")"},
        {"quotes and backslashes", R"(say "C:\dir")", R"("say \"C:\\dir\"")"},
        {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other C0 controls and DEL", "\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"},
        {"C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f", R"("\u0080\u009b\u009f")"},
        {"printable UTF-8 as it is", "Zoë ☃ \u00a0 😀", "\"Zoë ☃ \u00a0 😀\""},
        {"bytes that are not UTF-8", "a\xff\xc3(\xe0\x80\x80\xed\xa0\x80", R"("a\xff\xc3(\xe0\x80\x80\xed\xa0\x80")"},
        {"a sequence cut at the end", "ok\xe2\x98", R"("ok\xe2\x98")"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape::Quote(c.in), c.out) << c.why;
}

TEST(EscapeControls, WritesControlBytesAsHexAndNothingElse) {
    struct Case {
        std::string_view why, in, out;
    } cases[] = {
        {"plain", "SELECT * FROM \"students\" WHERE name = 'Zoë'", "SELECT * FROM \"students\" WHERE name = 'Zoë'"},
        {"a forged line", "Eve\r\n2024/01/01 00:00:00 ok", R"(Eve\x0d\x0a2024/01/01 00:00:00 ok)"},
        {"a terminal escape", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        {"NUL, tab and DEL", "a\0b\tc\x7f"sv, R"(a\x00b\x09c\x7f)"},
        {"backslashes and bytes above DEL", "C:\\x1b \xff\xc2\x9b", "C:\\x1b \xff\xc2\x9b"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape::Controls(c.in), c.out) << c.why;
}

}  // namespace
