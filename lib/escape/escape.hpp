#pragma once
// Outside text made safe to show (in double quotes inside error texts,
// inside a line of the console, inside a JSON string), compared or folded
// without regard to ASCII letter case, and the bytes that URLs and forms
// carry as they are.

#include <array>
#include <cstddef>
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

}  // namespace escape
