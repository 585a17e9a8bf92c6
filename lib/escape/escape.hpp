#pragma once
// Outside text made safe to show (in double quotes inside error texts,
// inside a line of the console, inside a JSON string), compared or folded
// without regard to ASCII letter case, the bytes that URLs and forms carry
// as they are, hexadecimal and base64url.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace escape {

// The text in double quotes, as every error text shows outside input:
// quotation marks and backslashes escaped; control characters as \a \b \f
// \n \r \t \v, other C0 controls and DEL as \xNN, C1 controls as \u00NN;
// bytes that are not UTF-8 as \xNN; every other character as it is. So the
// result is one readable token of valid UTF-8, whatever came in.
std::string quote(std::string_view s);

// The text with each control byte (below 0x20, and 0x7F) written as \xNN,
// every other byte as it is: a value cannot end the line it is written in,
// forge another, or send the terminal an escape.
std::string controls(std::string_view s);

// The contents of a JSON string: quotation mark, reverse solidus and the
// control characters escaped, every other byte unchanged.
std::string jsonContents(std::string_view text);

// jsonContents(text) between double quotes.
std::string jsonQuote(std::string_view text);

// ASCII letters only: header names, schemes, hosts and JSON keys are
// compared this way whatever the locale, and other bytes stay as they are.
constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s);

constexpr bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// RFC 3986's unreserved bytes (letters, digits, "-", ".", "_", "~"), which
// every escaping of a path, a query or a form keeps as they are, by byte.
// A table at namespace scope: it exists once, and every byte of every
// address and form is looked up in it rather than compared.
inline constexpr std::array<bool, 256> kUnreserved = [] {
    std::array<bool, 256> table{};
    for (unsigned b = 0; b < table.size(); ++b)
        table[b] = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
                   b == '.' || b == '~';
    return table;
}();

constexpr bool isUnreserved(unsigned char c) {
    return kUnreserved[c];
}

// Hexadecimal digits: lower case where people read them (\xNN, \u00NN,
// digests), upper case in percent-escapes, as RFC 3986 recommends, and in
// the database's bytea text.
inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The byte's two digits, taken from digits, appended to out.
inline void appendHex(std::string& out, unsigned char byte, std::string_view digits = kHexLower) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
}

// Two digits for each byte.
std::string hex(std::span<const unsigned char> bytes, std::string_view digits = kHexLower);

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// base64url without padding (RFC 4648, section 5).
std::string base64URL(std::string_view bytes);
// Its inverse; nothing for a character outside the alphabet, padding, or a
// length no encoding has.
std::optional<std::string> decodeBase64URL(std::string_view text);

}  // namespace escape
