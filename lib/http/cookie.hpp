#pragma once
// Cookies as browsers send them back: "Cookie: a=1; b=2".

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace http {

// Every value of the named cookie among the request's Cookie header
// values, in the order sent; a value in double quotes is given without
// them.
std::vector<std::string_view> cookieValues(std::span<const std::string_view> headers, std::string_view name);

// The names of the cookies that start with prefix, in the order sent: for
// cookies of one path, the order in which the browser was given them.
std::vector<std::string_view> cookieNames(std::span<const std::string_view> headers, std::string_view prefix);

// The first of them: browsers send the cookie of the longest matching path
// first.
std::optional<std::string_view> cookieValue(std::span<const std::string_view> headers, std::string_view name);

}  // namespace http
