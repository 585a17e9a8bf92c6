#pragma once
// The sign-in state: a fresh random value per sign-in, sent to the provider
// and kept in a cookie of the browser that started the sign-in, so that the
// callback accepts only the browser's own sign-in.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace oauth2 {

inline constexpr std::string_view kStateCookie = "oauth_state";

// 32 bytes from the operating system's generator, base64url without padding
// (43 characters). The bytes of several states are read at once, kept per
// thread, and wiped as they are taken.
std::expected<std::string, std::string> NewState();

// The Set-Cookie value that keeps state for ten minutes, limited to the path
// of the redirect address (the callback), and marked Secure when that
// address is https.
std::string StateCookie(std::string_view state, std::string_view redirectURL);

// What StateCookie puts after the value. It depends on the redirect address
// alone, so a service builds it once.
std::string StateCookieAttributes(std::string_view redirectURL);

// StateCookie(state, redirectURL) from StateCookieAttributes(redirectURL).
std::string StateCookieWith(std::string_view state, std::string_view attributes);

// The Set-Cookie value that removes the cookie again: same attributes,
// Max-Age=0.
std::string ExpiredStateCookie(std::string_view redirectURL);

// True when state is non-empty and equals, compared in constant time, the
// oauth_state cookie among the request's Cookie header values. When the
// cookie occurs more than once the first counts: browsers send the one for
// the longest matching path first, and that is the one this service sets.
bool CheckState(std::string_view state, std::span<const std::string_view> cookieHeaders);

}  // namespace oauth2
