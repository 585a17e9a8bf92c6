#pragma once
// URL-encoded forms: the query of the authorization address and the bodies
// of token requests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oauth2 {

// ASCII letters, digits, "-", "_", "." and "~" stay, a blank becomes "+",
// every other byte "%XX" in upper-case hexadecimal.
std::string queryEscape(std::string_view text);
// queryEscape(text) appended to out.
void appendQueryEscaped(std::string& out, std::string_view text);

using Form = std::vector<std::pair<std::string, std::string>>;

// "name=value" pairs, escaped, joined by "&", in ascending byte order of
// their names.
std::string encodeForm(Form form);

}  // namespace oauth2
