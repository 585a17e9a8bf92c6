#pragma once
// Texts written as JSON strings: in bodies, and wherever an error message
// shows outside input in double quotes.

#include <string>
#include <string_view>

namespace json {

// The contents of a JSON string: quotation mark, reverse solidus and the
// control characters escaped, every other byte unchanged.
std::string Escape(std::string_view text);

// Escape(text) between double quotes.
std::string Quote(std::string_view text);

}  // namespace json
