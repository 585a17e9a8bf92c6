#pragma once
// RFC 3339 date and time texts, as the JSON form of timestamps.

#include <expected>
#include <string>
#include <string_view>

#include "record/record.hpp"

namespace json {

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)", any year from
// 0000 to 9999. Fractions beyond microseconds are cut off; a leap second
// is refused.
std::expected<record::Time, std::string> parseRFC3339(std::string_view text);

}  // namespace json
