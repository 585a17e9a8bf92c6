#pragma once
// Texts written as JSON strings, in the JSON documents the service and its
// stand-ins write. Error texts quote with escape::Quote instead.

#include <string>
#include <string_view>

namespace json {

// The contents of a JSON string: quotation mark, reverse solidus and the
// control characters escaped, every other byte unchanged.
std::string Escape(std::string_view text);

// Escape(text) between double quotes.
std::string Quote(std::string_view text);

}  // namespace json
