// POST /api/auth/OAuth through the server binary: the redirect to Google's
// consent page and the state cookie bound to the browser.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/process.hpp"

namespace {

using testsupport::ServerProcess;

// Builds a request with no body. The Content-Length of 0 says so explicitly, and the empty line
// ends the headers, so the server has nothing further to wait for.
std::string post(const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n";
}

// The "$" makes the state the last parameter of the address, and the count has to match exactly: a
// value one character longer or shorter finds no match.
const std::regex kState("state=([A-Za-z0-9_-]{43})$");

TEST(SignInRedirect, SendsTheBrowserToGoogleWithAFreshBoundState) {
    // The client secret is set so that the last check has a known text to look for in the server's
    // output.
    ServerProcess server({{"OAUTH_CLIENT_ID", "id-1.apps"}, {"OAUTH_CLIENT_SECRET", "s3cret"}});
    // A set drops duplicates, so its size after three rounds tells whether a state was repeated.
    std::set<std::string> states;
    for (int i = 0; i < 3; ++i) {
        auto r = testsupport::request(server.port(), post("/api/auth/OAuth"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->statusLine, "HTTP/1.1 307 Temporary Redirect");
        EXPECT_EQ(r->header("Content-Length"), "0");
        EXPECT_FALSE(r->has("Content-Type"));
        EXPECT_EQ(r->body, "");

        std::string location = r->header("Location");
        std::smatch m;
        // Has to be an ASSERT: the checks below take the state from this match.
        ASSERT_TRUE(std::regex_search(location, m, kState)) << location;
        std::string state = m[1];
        EXPECT_EQ(location,
                  "https://accounts.google.com/o/oauth2/auth?access_type=offline&client_id=id-1.apps"
                  "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                      std::to_string(server.port()) +
                      "%2Fapi%2Fauth%2Fgoogle%2Fcallback"
                      "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email&state=" +
                      state)
            << "the default redirect address names the port served";
        // The first eight characters of the state name the cookie and the whole state is its
        // value, so sign-ins begun side by side in one browser keep separate cookies. The Path
        // limits the cookie to requests for the callback.
        EXPECT_EQ(r->header("Set-Cookie"), "qel_state_" + state.substr(0, 8) + "=" + state +
                                               "; Path=/api/auth/google/callback; Max-Age=600; HttpOnly; SameSite=Lax");
        states.insert(state);
    }
    EXPECT_EQ(states.size(), 3u) << "every sign-in gets its own state";
    EXPECT_EQ(server.out().find("s3cret"), std::string::npos);
}

TEST(SignInRedirect, SettingsShapeTheAddressAndTheCookie) {
    // No client id: the parameter stays, empty. An https redirect address
    // makes the cookie Secure; an endpoint with a query gets "&".
    ServerProcess server({{"OAUTH_REDIRECT_URL", "https://signin.qel.example/api/auth/google/callback"},
                          {"GOOGLE_AUTH_URL", "http://127.0.0.1:9/auth?hl=en"}});
    auto r = testsupport::request(server.port(), post("/api/auth/OAuth"));
    ASSERT_TRUE(r);
    std::string location = r->header("Location");
    // Only the beginning is compared, because the state at the end changes with each request. The
    // "&" that closes the expected text shows that the redirect address ends there.
    EXPECT_TRUE(
        location.starts_with("http://127.0.0.1:9/auth?hl=en&access_type=offline&client_id=&redirect_uri="
                             "https%3A%2F%2Fsignin.qel.example%2Fapi%2Fauth%2Fgoogle%2Fcallback&"))
        << location;
    // A "__Host-" cookie: Secure and Path=/, so no sibling subdomain or plain
    // page can plant one.
    EXPECT_TRUE(std::regex_match(r->header("Set-Cookie"),
                                 std::regex("__Host-qel_state_([A-Za-z0-9_-]{8})=\\1[A-Za-z0-9_-]{35}; Path=/; "
                                            "Max-Age=600; HttpOnly; SameSite=Lax; Secure")))
        << r->header("Set-Cookie");
}

TEST(SignInRedirect, GetIsNotAllowed) {
    ServerProcess server;
    auto r = testsupport::request(server.port(), "GET /api/auth/OAuth HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    // HTTP requires a 405 to list the allowed methods in Allow. The missing cookie below shows
    // that a refused request starts no sign-in.
    EXPECT_EQ(r->header("Allow"), "POST");
    EXPECT_EQ(r->body, "Method Not Allowed\n");
    EXPECT_FALSE(r->has("Set-Cookie"));
}

}  // namespace
