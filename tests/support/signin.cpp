/*
 * Plays the browser's part in a sign-in over raw HTTP. The state and its cookie are read from the
 * answer to the first POST, and callbackRequest puts both into the callback, or makes up a
 * matching pair. Failures to send, read or parse come back as nullopt.
 */
#include "support/signin.hpp"

#include <regex>

namespace testsupport {

std::optional<SignIn> startSignIn(int port) {
    auto r = request(port, "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    if (!r) return std::nullopt;
    return startedSignIn(*r);
}

std::optional<SignIn> startedSignIn(const RawResponse& start) {
    if (start.status != 307) return std::nullopt;
    std::smatch m;
    const std::string location = start.header("Location");
    // The $ wants state as the last parameter of the redirect; with another one after it nothing
    // matches.
    if (!std::regex_search(location, m, std::regex("[?&]state=([^&]+)$"))) return std::nullopt;
    const std::string state = m[1];
    std::string cookie = start.cookie("qel_state_" + state.substr(0, 8));
    if (cookie.empty()) return std::nullopt;
    return SignIn{state, std::move(cookie)};
}

std::string callbackRequest(std::string_view code, const std::optional<SignIn>& started, std::string_view method) {
    SignIn s;
    if (started) {
        s = *started;
    } else {
        // Eight characters and more name the state cookie.
        s.state = "state-0-" + std::string(code);
        // "state-0-" is itself eight characters, so code abc gives the cookie
        // qel_state_state-0-=state-0-abc, and the cookie name is the same for every code.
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
