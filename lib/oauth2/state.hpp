#pragma once
// The sign-in state: a fresh random value per sign-in, sent to the provider
// and kept in a cookie of the browser that started the sign-in, so that the
// callback accepts only the browser's own sign-in.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oauth2 {

inline constexpr std::string_view kStateCookie = "oauth_state";

// A RandomToken: 43 characters of base64url.
std::expected<std::string, std::string> NewState();

// Whether returnTo is a page of this host to which the browser may be sent
// back after signing in: a path (starting with "/" but not "//" or "/\",
// which browsers read as another host), without control bytes, at most
// 2,048 bytes.
bool UsableReturnTo(std::string_view returnTo);

// The state cookie's value: the state, then "." and the return_to in
// base64url when the sign-in carries one, so that the page to return to
// comes back only with the browser that asked for it.
std::string StateCookieValue(std::string_view state, std::string_view returnTo);

// The Set-Cookie value that keeps a StateCookieValue for ten minutes, limited to the path
// of the redirect address (the callback), and marked Secure when that
// address is https.
std::string StateCookie(std::string_view value, std::string_view redirectURL);

// What StateCookie puts after the value. It depends on the redirect address
// alone, so a service builds it once.
std::string StateCookieAttributes(std::string_view redirectURL);

// StateCookie(value, redirectURL) from StateCookieAttributes(redirectURL).
std::string StateCookieWith(std::string_view value, std::string_view attributes);

// The Set-Cookie value that removes the cookie again: same attributes,
// Max-Age=0.
std::string ExpiredStateCookie(std::string_view redirectURL);

// When state is non-empty and equals, compared in constant time, the state
// part of the oauth_state cookie among the request's Cookie header values:
// the return_to kept with it, empty when there is none or it is not
// UsableReturnTo. Nothing otherwise. When the cookie occurs more than once
// the first counts: browsers send the one for the longest matching path
// first, and that is the one this service sets.
std::optional<std::string> CheckState(std::string_view state, std::span<const std::string_view> cookieHeaders);

}  // namespace oauth2
