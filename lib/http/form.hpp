#pragma once
// Form values of a request's query string.

#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// Decodes a query component: %XX escapes, "+" as a blank. A bad escape
// fails with the escape as found (at most three bytes, from its "%").
std::expected<std::string, std::string> unescapeQuery(std::string_view s);

// The first value of name in a query string ("a=1&b=2"), or empty. Pairs
// holding ";" or a bad escape are skipped; malformed input is never an
// error.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// The first value of name among the request's form values (its query).
std::string FormValue(const Request& r, std::string_view name);

}  // namespace http
