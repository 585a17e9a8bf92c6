#pragma once
// The session cookie and its token: what the browser holds, what the
// sessions table keeps of it, and what a proxy is told of the student.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace handlers {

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
};

SessionCookie sessionCookieFor(std::string_view redirectURL, std::int64_t maxAge, std::string_view domain = {});

// SHA-256 of the token's characters: the key of its row.
using TokenHash = std::array<unsigned char, 32>;
TokenHash hashToken(std::string_view token);

// Whether text can be a token this service handed out (43 characters of
// base64url); anything else is answered as signed out without a lookup.
bool wellFormedToken(std::string_view text);

// The hash as a bytea parameter in the server's text form ("\x" and hex).
std::string byteaParam(const TokenHash& hash);

// A value for an X-Auth-Request-* header: every byte outside 0x21-0x7E,
// and "%" itself, as "%" and two upper-case hexadecimal digits.
std::string headerSafe(std::string_view value);

}  // namespace handlers
