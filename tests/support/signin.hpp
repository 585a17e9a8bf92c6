#pragma once
// A browser's steps of a sign-in against the service under test: the
// first (POST /api/auth/OAuth), the callback it sends when Google brings
// it back, and the profile it asks for after.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace testsupport {

struct SignIn {
    std::string state;
    std::string cookie;  // "qel_state_<8 characters of the state>=<state>"
};

// POST /api/auth/OAuth: the state from the redirect and the cookie that
// binds it to this browser.
std::optional<SignIn> startSignIn(int port);
// The same read from the answer to that POST, however it was sent.
std::optional<SignIn> startedSignIn(const RawResponse& start);

// The callback request for code, as it stands in the query. Without a
// sign-in started, the browser holds a state of its own made from the code.
std::string callbackRequest(std::string_view code, const std::optional<SignIn>& started = std::nullopt,
                            std::string_view method = "GET");

// The callback for code on a fresh connection, with a state of its own;
// nullopt when no answer came within limit.
std::optional<RawResponse> signIn(int port, std::string_view code,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
// A GET of the profile on a fresh connection.
std::optional<RawResponse> profile(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
