// The client following redirects: as each status says, credentials kept
// to their origin, nothing sent securely leaked, a chain cut short.

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/http/client_fixture.hpp"

namespace clienttest {
namespace {

// The client starts with a POST that has a body, so a status that keeps method and body can be
// told from one that turns the request into a GET.
TEST_F(ClientTest, FollowsRedirectsAsTheStatusSays) {
    struct Case {
        int status;
        std::string location;  // {base} stands for the server's address
        const char* method;    // of the second request; empty: none sent
        const char* body;
    };
    // The locations cover the forms a reference can take: an absolute path, a relative one
    // resolved against /start, a full URL, dot segments to remove, and a host without a scheme.
    // The last row sends no Location at all, so there is nothing to follow.
    const Case cases[] = {
        {307, "/final", "POST", "a=1"},
        {308, "final", "POST", "a=1"},
        {301, "{base}/final", "GET", ""},
        {302, "/x/../final", "GET", ""},
        {303, "//127.0.0.1:{port}/final#part", "GET", ""},
        {302, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
        // Each case has a server of its own, so received() counts from zero and the lambda may
        // hold the case by reference.
        auto server = serve([&](const Received& in) {
            if (in.path != "/start") return text("done");
            Reply r = text("moved", c.status);
            std::string location = c.location;
            // The port is not known when the table is written, so the address comes from the Host
            // field of the request being answered. Both placeholders are six characters long,
            // hence the 6 in the replacements.
            std::string_view host = in.headers.get("Host");
            if (auto at = location.find("{base}"); at != std::string::npos)
                location.replace(at, 6, "http://" + std::string(host));
            if (auto at = location.find("{port}"); at != std::string::npos)
                location.replace(at, 6, host.substr(host.find(':') + 1));
            if (!location.empty()) r.response.headers.set("Location", location);
            return r;
        });
        ASSERT_TRUE(server);

        auto req = clientRequest("POST", server->baseUrl() + "/start", "a=1");
        req.headers.add("Content-Type", "application/x-www-form-urlencoded");
        req.headers.add("X-Keep", "1");
        auto res = fetch(req);
        ASSERT_TRUE(res) << res.error();
        auto got = server->received();
        // Without a Location the 302 itself is the result, not an error, and no second request
        // goes out.
        if (*c.method == 0) {
            EXPECT_EQ(res->status, c.status);
            EXPECT_EQ(got.size(), 1u);
            continue;
        }
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "done");
        ASSERT_EQ(got.size(), 2u);
        // The target is the same for the five followed forms: "/x/../final" has lost its dot
        // segments, and "#part" is not sent to the server.
        EXPECT_EQ(got[1].target, "/final");
        EXPECT_EQ(got[1].method, c.method);
        EXPECT_EQ(got[1].body, c.body);
        // The fields that describe the body go when the body goes: a GET after 301, 302 or 303
        // must not announce a type or length of something it does not carry. X-Keep has nothing to
        // do with the body and stays.
        EXPECT_EQ(got[1].headers.has("Content-Type"), *c.body != 0);
        EXPECT_EQ(got[1].headers.has("Content-Length"), *c.body != 0);
        EXPECT_EQ(got[1].headers.get("X-Keep"), "1");
    }
}

TEST_F(ClientTest, CarriesCredentialsOnlyToTheSameOrigin) {
    auto other = serve([](const Received&) { return text("done"); });
    ASSERT_TRUE(other);
    struct Case {
        const char* host;
        bool otherPort;  // the redirect leads to the other server
        bool kept;
    };
    for (const Case& c :
         {Case{"127.0.0.1", false, true}, Case{"localhost", false, false}, Case{"127.0.0.1", true, false}}) {
        SCOPED_TRACE(std::string(c.host) + (c.otherPort ? " on another port" : ""));
        auto server = serve([&](const Received& in) {
            if (in.path != "/start") return text("done");
            std::string_view hostField = in.headers.get("Host");
            // Both branches keep the colon in front of the port, so the result can be put straight
            // behind the host.
            std::string port =
                c.otherPort ? ":" + std::to_string(other->port()) : std::string(hostField.substr(hostField.find(':')));
            Reply r = text("", 307);
            r.response.headers.set("Location", "http://" + std::string(c.host) + port + "/final");
            return r;
        });
        ASSERT_TRUE(server);
        auto req = clientRequest("GET", server->baseUrl() + "/start");
        req.headers.add("Authorization", "Bearer secret");
        req.headers.add("Cookie", "a=b");
        req.headers.add("X-Keep", "1");
        auto res = fetch(req);
        ASSERT_TRUE(res) << res.error();
        // With the other port, this server sees /start alone and the final request has to be
        // looked for at the other one.
        EXPECT_EQ(server->received().size(), c.otherPort ? 1u : 2u);
        auto got = (c.otherPort ? *other : *server).received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().target, "/final");
        EXPECT_EQ(got.back().headers.has("Authorization"), c.kept);
        EXPECT_EQ(got.back().headers.has("Cookie"), c.kept);
        // Leaving the origin costs the request its credentials, not its remaining headers.
        EXPECT_EQ(got.back().headers.get("X-Keep"), "1");
    }
}

// The provider's endpoints are https: a redirect may neither take what was
// sent there into the clear nor carry a body or a token to another origin.
TEST_F(ClientTest, RefusesRedirectsThatWouldLeakWhatWasSentSecurely) {
    auto plain = serve([](const Received&) { return text("stolen"); });
    ASSERT_TRUE(plain);
    const std::string plainBase = plain->baseUrl();
    // The server outlives the single cases, so its lambda reads this variable by reference, and
    // the loop sets it before sending the request.
    std::string location;  // where the secure server sends /start
    auto secure = serve(
        [&](const Received& in) {
            if (in.path != "/start") return text("done");
            // 307 keeps method and body, which makes following it to another origin a leak; 303
            // turns the POST into a GET without a body. The ending of the location selects between
            // them.
            Reply r = text("moved", in.method == "POST" && location.ends_with("/303") ? 303 : 307);
            r.response.headers.set("Location", location);
            return r;
        },
        {.tls = true});
    ASSERT_TRUE(secure);
    // OpenSSL takes its default CA file from this variable. The client has to load it while being
    // constructed, since the variable is gone again before the first request; left set, it would
    // also affect clients made later in this process.
    setenv("SSL_CERT_FILE", secure->caFile().c_str(), 1);
    client = http::Client();
    unsetenv("SSL_CERT_FILE");
    // The same server under another host name, which makes it another origin while its requests
    // still show up in secure->received().
    const std::string elsewhere = "https://localhost:" + std::to_string(secure->port());

    struct Case {
        const char* why;
        std::string method, location;
        std::string error;           // empty: followed to /final or /303
        std::size_t secureRequests;  // that reached the secure server
    };
    const Case cases[] = {
        {"the token POST to http", "POST", plainBase + "/token",
         "Post \"" + plainBase + "/token\": redirect from https to http not followed", 1},
        {"the user-info GET to http", "GET", plainBase + "/userinfo",
         "Get \"" + plainBase + "/userinfo\": redirect from https to http not followed", 1},
        {"the token POST to another origin", "POST", elsewhere + "/token",
         "Post \"" + elsewhere +
             "/token\": 307 redirect to another origin not followed: it would send the request body there",
         1},
        {"the user-info GET to another origin", "GET", elsewhere + "/final", "", 2},
        {"a 303 of the POST to another origin", "POST", elsewhere + "/303", "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        location = c.location;
        // received() keeps growing over the cases, so the difference is what this case sent: 1
        // when the redirect was refused after /start, 2 when it was followed.
        const std::size_t before = secure->received().size();
        auto req =
            clientRequest(c.method, secure->baseUrl() + "/start", c.method == "POST" ? "client_secret=s&code=c" : "");
        req.headers.add("Authorization", "Bearer secret");
        auto res = fetch(req);
        auto got = secure->received();
        ASSERT_EQ(got.size() - before, c.secureRequests);
        if (!c.error.empty()) {
            ASSERT_FALSE(res);
            // A refusal is an error naming the URL that was not requested, and the 307 answer is
            // not handed back as a result.
            EXPECT_EQ(res.error(), c.error);
            continue;
        }
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->body, "done");
        // Both followed cases arrive as a GET without a body: one began that way, the other was
        // changed by the 303. Neither may bring the token along to the new origin.
        EXPECT_EQ(got.back().method, "GET");
        EXPECT_EQ(got.back().body, "");
        EXPECT_FALSE(got.back().headers.has("Authorization"));
    }
    // Checked after the loop, so it covers both redirects to http: not even a request without
    // credentials may reach the plain server.
    EXPECT_TRUE(plain->received().empty());
}

TEST_F(ClientTest, StopsAfterTenRequestsInARedirectChain) {
    auto server = serve([](const Received& in) {
        Reply r = text("", 302);
        // "/loop/" is six characters long, so the rest of the path is the counter: "/loop/7" is
        // redirected to "/loop/8", and the chain has no end of its own.
        r.response.headers.set("Location", "/loop/" + std::to_string(std::stoi(in.path.substr(6)) + 1));
        return r;
    });
    ASSERT_TRUE(server);
    // The method word stays the first request's, though the chain goes on as GET.
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        std::size_t before = server->received().size();
        auto res = fetch(clientRequest(method, server->baseUrl() + "/loop/0"));
        ASSERT_FALSE(res);
        // The error names /loop/10, the request that was not sent. The first request counts
        // towards the ten, so the server sees /loop/0 to /loop/9.
        EXPECT_EQ(res.error(), std::string(*method == 'G' ? "Get" : "Post") + " \"" + server->baseUrl() +
                                   "/loop/10\": stopped after 10 redirects");
        auto got = server->received();
        ASSERT_EQ(got.size() - before, 10u);
        EXPECT_EQ(got.back().target, "/loop/9");
    }
}

}  // namespace
}  // namespace clienttest
