#pragma once
// Tokens: trading an authorization code for one at the token endpoint, and
// sending requests that carry it, refreshed first when it is about to expire.

#include <chrono>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "net/task.hpp"
#include "oauth2/config.hpp"

namespace oauth2 {

struct Token {
    std::string AccessToken;
    std::string TokenType;
    std::string RefreshToken;
    std::optional<std::chrono::system_clock::time_point> Expiry;  // none: never expires

    // The scheme word of the Authorization header: "bearer", "mac" and
    // "basic" in any case become "Bearer", "MAC" and "Basic", empty becomes
    // "Bearer", anything else stays as received.
    std::string Type() const;
};

// Bytes of a token answer that are read; the rest is ignored.
inline constexpr std::size_t kTokenBodyLimit = 1 << 20;

// Reads the token endpoint's answer, as a form when its media type is
// application/x-www-form-urlencoded or text/plain, as a JSON object
// otherwise. A non-zero expires_in sets Expiry to now plus that many
// seconds.
std::expected<Token, std::string> parseTokenResponse(const http::ClientResponse& answer,
                                                     std::chrono::system_clock::time_point now);

// One POST of the authorization-code grant to the token endpoint. A request
// that got no answer fails with the sender's own text. send and config must
// outlive the task.
net::Task<std::expected<Token, std::string>> Exchange(const http::RoundTrip& send, const Config& config,
                                                      std::string code);

// GET url with "Authorization: <Type> <AccessToken>", keeping at most
// bodyLimit bytes of the answer's body. A token that expires within 10
// seconds is refreshed first and replaced in token; when that fails the
// result reads `Get "url": ` and the token error. send, config and token
// must outlive the task.
net::Task<http::ClientResult> Get(const http::RoundTrip& send, const Config& config, Token& token, std::string url,
                                  std::size_t bodyLimit = std::numeric_limits<std::size_t>::max());

}  // namespace oauth2
