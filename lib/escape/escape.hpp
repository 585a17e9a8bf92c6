#pragma once
// Outside text made safe to show: in double quotes inside error texts, and
// inside a line of the console.

#include <string>
#include <string_view>

namespace escape {

// The text in double quotes, as every error text shows outside input:
// quotation marks and backslashes escaped; control characters as \a \b \f
// \n \r \t \v, other C0 controls and DEL as \xNN, C1 controls as \u00NN;
// bytes that are not UTF-8 as \xNN; every other character as it is. So the
// result is one readable token of valid UTF-8, whatever came in.
std::string Quote(std::string_view s);

// The text with each control byte (below 0x20, and 0x7F) written as \xNN,
// every other byte as it is: a value cannot end the line it is written in,
// forge another, or send the terminal an escape.
std::string Controls(std::string_view s);

}  // namespace escape
