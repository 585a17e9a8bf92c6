#pragma once
// The value of the Date header.

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// "Wed, 16 Dec 2026 04:49:13 GMT" for the given second.
std::string formatDate(std::time_t t);

// The current Date value, formatted at most once a second per thread.
std::string_view currentDate();

}  // namespace http
