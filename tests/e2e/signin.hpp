#pragma once
// A browser's first step of a sign-in, and the callback request it sends
// when Google brings it back.

#include <optional>
#include <regex>
#include <string>

#include "support/process.hpp"

namespace e2e {

struct SignIn {
    std::string state;
    std::string cookie;  // "qel_state_<8 characters of the state>=<state>"
};

// POST /api/auth/OAuth: the state from the redirect and the cookie that
// binds it to this browser.
inline std::optional<SignIn> startSignIn(int port) {
    auto r = testsupport::request(port, "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    if (!r || r->status != 307) return std::nullopt;
    std::smatch m;
    std::string location = r->header("Location");
    if (!std::regex_search(location, m, std::regex("state=([^&]+)$"))) return std::nullopt;
    std::string setCookie = r->header("Set-Cookie");
    return SignIn{m[1], setCookie.substr(0, setCookie.find(';'))};
}

// The callback as Google sends the browser back, with the code the fake
// provider hands out.
inline std::string callbackRequest(const SignIn& s, const std::string& method = "GET") {
    return method + " /api/auth/google/callback?state=" + s.state +
           "&code=4%2Ffake-auth-code HTTP/1.1\r\nHost: x\r\nCookie: " + s.cookie + "\r\n\r\n";
}

}  // namespace e2e
