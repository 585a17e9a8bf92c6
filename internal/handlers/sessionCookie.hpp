#pragma once
// The session cookie and its token: what the browser holds, and what the
// sessions table keeps of it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace handlers {

// SHA-256 of the token's characters: the key of its row.
using TokenHash = std::array<unsigned char, 32>;
TokenHash hashToken(std::string_view token);

// What a request's session cookie holds, its token hashed once.
struct CookieToken {
    bool present = false;           // a session cookie came
    std::optional<TokenHash> hash;  // of its token, when it is well formed
};

// The cookie of this deployment. With an https redirect address it is a
// "__Host-" cookie: Secure, Path=/ and no Domain, so neither a plain-http
// page nor a sibling subdomain can set or overwrite it. Shared with the
// institution's other hosts it has a Domain, which "__Host-" forbids, so
// it is a "__Secure-" cookie then: still never set by a plain-http page.
struct SessionCookie {
    std::string name;
    bool secure = false;
    std::int64_t maxAge = 0;
    std::string domain;  // empty: the sign-in host alone

    // The Set-Cookie value that hands the browser token.
    std::string set(std::string_view token) const;
    // The Set-Cookie value that removes the cookie.
    std::string expired() const;
    // The request's cookie of this name.
    CookieToken tokenOf(const http::Request& r) const;
};

SessionCookie sessionCookieFor(std::string_view redirectURL, std::int64_t maxAge, std::string_view domain = {});

// A new token: 43 characters of base64url, unguessable; the reason when
// the system's generator failed.
std::expected<std::string, std::string> newToken();

// Whether text can be a token this service handed out (43 characters of
// base64url); anything else is answered as signed out without a lookup.
bool wellFormedToken(std::string_view text);

}  // namespace handlers
