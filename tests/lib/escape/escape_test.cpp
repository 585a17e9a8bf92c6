/*
 * Compares the escaping functions with literal expected output, byte for byte. One table calls the
 * text-to-text functions through a shared function pointer, so quoting, console lines, JSON and
 * case folding can be read side by side. The other tests cover comparison without case,
 * hexadecimal digits and the URL form of Base64; for the last two, what is written is also read
 * back and must give the starting value. The tests share no state, so their order does not matter.
 */
#include "escape/escape.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::string_view_literals;

// Every text-to-text function of the module, so that one table shows how
// the same byte comes out of each.
TEST(Escape, WritesEachByteAsItsContextNeeds) {
    // An input that contains NUL needs the sv suffix: a bare literal turns into a view that ends
    // at the first NUL, so "\x00\x01\x1b\x1f\x7f" would be tested as an empty text.
    struct Case {
        // A function with a further parameter does not fit this pointer, even when that parameter
        // has a default.
        std::string (*fn)(std::string_view);
        std::string_view fnName, why, in, out;
    } cases[] = {
        // Error texts: one readable token of valid UTF-8.
        {escape::quote, "quote", "empty", "", R"("")"},
        {escape::quote, "quote", "plain", "https://oauth2.example/token?a=1", R"("https://oauth2.example/token?a=1")"},
        {escape::quote, "quote", "quotes and backslashes", R"(say "C:\dir")", R"("say \"C:\\dir\"")"},
        {escape::quote, "quote", "short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {escape::quote, "quote", "other C0 controls and DEL", "\x00\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"},
        {escape::quote, "quote", "C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f", R"("\u0080\u009b\u009f")"},
        {escape::quote, "quote", "printable UTF-8 as it is", "Zoë ☃ \u00a0 😀", "\"Zoë ☃ \u00a0 😀\""},
        {escape::quote, "quote", "bytes that are not UTF-8", "a\xff\xc3(\xe0\x80\x80\xed\xa0\x80",
         R"("a\xff\xc3(\xe0\x80\x80\xed\xa0\x80")"},
        {escape::quote, "quote", "a sequence cut at the end", "ok\xe2\x98", R"("ok\xe2\x98")"},

        // Console lines: control bytes as hex, nothing else touched.
        {escape::controls, "controls", "plain", "SELECT * FROM \"students\" WHERE name = 'Zoë'",
         "SELECT * FROM \"students\" WHERE name = 'Zoë'"},
        {escape::controls, "controls", "a forged line", "Eve\r\n2024/01/01 00:00:00 ok",
         R"(Eve\x0d\x0a2024/01/01 00:00:00 ok)"},
        {escape::controls, "controls", "a terminal escape", "\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
        {escape::controls, "controls", "NUL, tab and DEL", "a\0b\tc\x7f"sv, R"(a\x00b\x09c\x7f)"},
        {escape::controls, "controls", "backslashes and bytes above DEL", "C:\\x1b \xff\xc2\x9b",
         "C:\\x1b \xff\xc2\x9b"},

        // JSON strings: only what JSON itself requires.
        {escape::jsonQuote, "jsonQuote", "empty", "", R"("")"},
        {escape::jsonQuote, "jsonQuote", "plain", "plain text", R"("plain text")"},
        {escape::jsonQuote, "jsonQuote", "quotes", R"(say "hi")", R"("say \"hi\"")"},
        {escape::jsonQuote, "jsonQuote", "backslash", R"(C:\dir)", R"("C:\\dir")"},
        {escape::jsonQuote, "jsonQuote", "short escapes", "a\nb\rc\td\b\f", R"("a\nb\rc\td\b\f")"},
        {escape::jsonQuote, "jsonQuote", "other controls and DEL", "\x00\x01\x1b\x1f\x7f"sv,
         R"("\u0000\u0001\u001b\u001f\u007f")"},
        {escape::jsonQuote, "jsonQuote", "UTF-8 and markup as they are", "Zoë ☃ </script>", R"("Zoë ☃ </script>")"},
        {escape::jsonContents, "jsonContents", "no quotes around", R"(a"b)", R"(a\"b)"},
        {escape::jsonContents, "jsonContents", "bytes that are not UTF-8 as they are", "\xff\xc3(", "\xff\xc3("},

        // Case folding: ASCII letters only.
        {escape::lowered, "lowered", "ASCII letters", "HTTPS://Accounts.Example", "https://accounts.example"},
        {escape::lowered, "lowered", "other bytes as they are", "ZOË @[`{ \xc3\x84", "zoË @[`{ \xc3\x84"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.fnName << ": " << c.why;
}

// Folding by setting bit 0x20 alone would make "@" equal to "`" (0x40 and 0x60) and "[" equal to
// "{" (0x5b and 0x7b); those rows catch it. The row with a trailing space catches a comparison
// that stops at the shorter length, and the last row one that stops at the first NUL.
TEST(Escape, EqualFoldIgnoresAsciiCaseOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"Content-Length", "content-length", true},
        {"BEARER", "bearer", true},
        {"Bearer", "Bearer ", false},
        {"@", "`", false},  // one apart from 'A' and 'a', not letters
        {"[", "{", false},
        {"Ä", "ä", false},  // not ASCII
        {"a\0b"sv, "A\0B"sv, true},
        {"a\0b"sv, "a\0c"sv, false},
    };
    for (const auto& c : cases) EXPECT_EQ(escape::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Evaluated while compiling, so equalFold and lower have to stay constexpr for this test to
    // build.
    static_assert(escape::equalFold("Host", "hOST") && escape::lower('Z') == 'z' && escape::lower('[') == '[');
}

TEST(Escape, HexWritesTwoDigitsPerByteAndReadsEitherCase) {
    // 0x00 and 0x09 need their leading zero digit; the bytes from 0x80 up would go wrong if they
    // were handled as negative chars.
    const std::vector<unsigned char> bytes{0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(escape::hex(bytes), "00090a7f80abff");
    EXPECT_EQ(escape::hex(bytes, escape::kHexUpper), "00090A7F80ABFF");
    EXPECT_EQ(escape::hex({}), "");
    // appendHex adds behind what the string already holds, so the "%" has to survive, as in
    // percent-encoding.
    std::string out = "%";
    escape::appendHex(out, 0xc3, escape::kHexUpper);
    EXPECT_EQ(out, "%C3");

    // Every byte: the digits' own value, or -1; and a byte written and read
    // back is itself.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The position of a digit in kHexLower is its value: 'C' is lowered to 'c', found at 12,
        // and hexValue must give 12. A byte not found there must give -1.
        const auto digit = escape::kHexLower.find(escape::lower(c));
        EXPECT_EQ(escape::hexValue(c), digit == std::string_view::npos ? -1 : static_cast<int>(digit)) << b;
        for (std::string_view digits : {escape::kHexLower, escape::kHexUpper}) {
            std::string two;
            escape::appendHex(two, static_cast<unsigned char>(b), digits);
            // For example 195 is written as "c3" or "C3", and 12 * 16 + 3 is 195 again.
            EXPECT_EQ(escape::hexValue(two[0]) * 16 + escape::hexValue(two[1]), b) << two;
        }
    }
}

// The texts of zero to six bytes cover the full groups of three and both kinds of incomplete last
// group. Among the refused, "Zh" would decode to the same "f" as "Zg", but with 0001 in the four
// bits left over; refusing it leaves one accepted spelling for that byte.
TEST(Base64URL, RoundTripsAndRefusesWhatNoEncodingGives) {
    for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x01"}) {
        const std::string encoded = escape::base64URL(text);
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
        // The empty text must decode to an empty value, which differs from a refusal that holds no
        // value.
        EXPECT_EQ(escape::decodeBase64URL(encoded), std::string(text)) << encoded;
    }
    // The bits 11111011 11111111 split into 62, 63 and, filled up with two zeros, 60: "-", "_" and
    // "8". This covers both characters in which the URL alphabet differs from the standard one.
    EXPECT_EQ(escape::base64URL("\xfb\xff"), "-_8");
    // "Zh" carries set bits past its last byte.
    for (std::string_view bad : {"A", "Zm9v=", "Zm9v+", "Zm9v/", "Zm9 v", "Zh"})
        EXPECT_FALSE(escape::decodeBase64URL(bad)) << bad;
}

}  // namespace
