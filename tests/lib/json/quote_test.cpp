/*
 * Runs a table of raw strings through json::Quote and compares each result with the full JSON
 * literal, surrounding quotes included, then checks that json::Escape escapes a quote without
 * adding the surrounding pair.
 */
#include <gtest/gtest.h>

#include "json/quote.hpp"

namespace {

TEST(Quote, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"a\nb\rc\td\b\f", R"("a\nb\rc\td\b\f")"},
        {std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\u0000\u0001\u001b\u001f\u007f")"},
        {"Zoë ☃ </script>", R"("Zoë ☃ </script>")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.out) << c.in;
    EXPECT_EQ(json::Escape(R"(a"b)"), R"(a\"b)");
}

}  // namespace
