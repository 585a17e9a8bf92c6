#pragma once
// RFC 3339 date and time texts, as the JSON form of timestamps.

#include <expected>
#include <string>
#include <string_view>

#include "record/record.hpp"

namespace json {

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)". Fractions
// beyond nanoseconds are cut off; a leap second and instants that the
// clock cannot hold are refused.
std::expected<record::Time, std::string> ParseRFC3339(std::string_view text);

}  // namespace json
