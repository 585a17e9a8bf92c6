#pragma once
// Text placed in HTML: bodies and attribute values.

#include <string>
#include <string_view>

namespace http {

// "&", "<", ">", '"' and "'" as character references; every other byte
// unchanged.
std::string htmlEscape(std::string_view text);

}  // namespace http
