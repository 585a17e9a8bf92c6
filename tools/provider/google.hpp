#pragma once
// The shapes of Google's OAuth 2.0 endpoints that both the tests' scripted
// fake and the stand-in program answer in: the paths, how an authorization
// request is read and how the browser is sent back to the client.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "provider/loopback_server.hpp"

namespace provider {

inline constexpr std::string_view kAuthPath = "/o/oauth2/auth";
inline constexpr std::string_view kTokenPath = "/token";
inline constexpr std::string_view kUserInfoPath = "/oauth2/v2/userinfo";

// A parameter of an authorization request: from the query, or, for a POST
// whose query lacks it, from the form body (a 307 keeps the method and the
// body of the page that started the sign-in).
std::string authParam(const Received& in, std::string_view name);

// The redirect address with the pairs appended as its query ("?" or "&"),
// names and values escaped, in the order given.
std::string callbackLocation(std::string_view redirect,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> params);

// A reply with a body and its media type.
Reply bodyReply(int status, std::string_view contentType, std::string body);

}  // namespace provider
