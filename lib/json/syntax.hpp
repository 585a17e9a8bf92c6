#pragma once
// The text of a syntax error: the offending character, what was expected
// in its place, and its offset.

#include <cstddef>
#include <string>
#include <string_view>

namespace json::detail {

// offset is where the parser stopped; everything before it was accepted.
// surrogate tells that the parser refused a \u escape as half a pair.
std::string syntaxError(std::string_view body, std::size_t offset, bool surrogate);

}  // namespace json::detail
