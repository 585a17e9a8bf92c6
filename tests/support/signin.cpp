#include "support/signin.hpp"

#include <regex>

namespace testsupport {

std::optional<SignIn> startSignIn(int port) {
    auto r = request(port, "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    if (!r || r->status != 307) return std::nullopt;
    std::smatch m;
    std::string location = r->header("Location");
    if (!std::regex_search(location, m, std::regex("state=([^&]+)$"))) return std::nullopt;
    std::string setCookie = r->header("Set-Cookie");
    return SignIn{m[1], setCookie.substr(0, setCookie.find(';'))};
}

std::string callbackRequest(std::string_view code, const std::optional<SignIn>& started, std::string_view method) {
    SignIn s;
    if (started) {
        s = *started;
    } else {
        // Eight characters and more name the state cookie.
        s.state = "state-0-" + std::string(code);
        s.cookie = "qel_state_" + s.state.substr(0, 8) + "=" + s.state;
    }
    return std::string(method) + " /api/auth/google/callback?state=" + s.state + "&code=" + std::string(code) +
           " HTTP/1.1\r\nHost: x\r\nCookie: " + s.cookie + "\r\n\r\n";
}

std::optional<RawResponse> signIn(int port, std::string_view code, std::chrono::milliseconds limit) {
    RawConnection c(port);
    if (!c.send(callbackRequest(code))) return std::nullopt;
    return c.read(false, limit);
}

std::optional<RawResponse> profile(int port, std::chrono::milliseconds limit) {
    RawConnection c(port);
    if (!c.send("GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
    return c.read(false, limit);
}

}  // namespace testsupport
