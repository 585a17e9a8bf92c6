// The client's exchange: the request as written, the answer as read, the
// errors when none came, connections kept and reused, several loops.

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "lib/http/client_fixture.hpp"

namespace clienttest {
namespace {

// A port on loopback that nothing listens on.
std::uint16_t closedPort() {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
    // later connect to that number is refused as long as no other process has taken it.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST_F(ClientTest, SendsTheRequestAsWrittenAndReadsTheAnswer) {
    auto server = serve([](const Received&) {
        Reply r = text("created", 201);
        r.response.headers.set("X-Answer", "yes");
        return r;
    });
    ASSERT_TRUE(server);
    const std::string base = server->baseUrl(), host = "127.0.0.1:" + std::to_string(server->port());
    auto withHeaders = [](http::ClientRequest r, std::vector<std::pair<std::string, std::string>> fields) {
        for (auto& [n, v] : fields) r.headers.add(n, v);
        return r;
    };
    // The 40 of the form case is 10 bytes for "code=4%2Fx", 1 for the ampersand, 11 for
    // "grant_type=" and 18 for "authorization_code". The last case shows that a missing path
    // becomes "/" and that the fragment is not sent.
    struct Case {
        const char* name;
        http::ClientRequest req;
        std::string wire;
    };
    const Case cases[] = {
        {"GET with a query",
         withHeaders(clientRequest("GET", base + "/a/b?x=1&y=%20z"), {{"Accept", "application/json"}}),
         "GET /a/b?x=1&y=%20z HTTP/1.1\r\nHost: " + host +
             "\r\nUser-Agent: qel-signin/1.0\r\nAccept: application/json\r\n\r\n"},
        {"POST with a form",
         withHeaders(clientRequest("POST", base + "/token", "code=4%2Fx&grant_type=authorization_code"),
                     {{"Content-Type", "application/x-www-form-urlencoded"}}),
         "POST /token HTTP/1.1\r\nHost: " + host +
             "\r\nUser-Agent: qel-signin/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             "Content-Length: 40\r\n\r\ncode=4%2Fx&grant_type=authorization_code"},
        {"empty POST; framing fields are the client's own",
         withHeaders(
             clientRequest("POST", base),
             {{"User-Agent", "test-agent"}, {"Host", "elsewhere"}, {"Content-Length", "99"}, {"Connection", "close"}}),
         "POST / HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test-agent\r\nContent-Length: 0\r\n\r\n"},
        {"no path, a fragment", clientRequest("GET", base + "?q=1#part"),
         "GET /?q=1 HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: qel-signin/1.0\r\n\r\n"},
    };
    // One function object serves all the cases in turn, so it has to stay usable after each
    // exchange.
    auto roundTrip = client.roundTrip();
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = testsupport::run(io, roundTrip(c.req));
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 201);
        EXPECT_EQ(res->reason, "Created");
        EXPECT_EQ(res->headers.get("X-Answer"), "yes");
        EXPECT_EQ(res->body, "created");
        EXPECT_EQ(res->bodyError, "");
        auto got = server->received();
        // The server's list must grow by exactly one per case. A request sent twice, or not at
        // all, fails here, and back() below is then the request of this case.
        ASSERT_EQ(got.size(), ++n);
        EXPECT_EQ(got.back().raw, c.wire);
    }
}

TEST_F(ClientTest, NamesTheMethodAndAddressWhenNoAnswerCame) {
    const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
    // The URL leads to the closed port on purpose: if the header value were checked only after
    // dialling, the error would be "Connection refused" rather than the one about X-Token.
    http::ClientRequest injected = clientRequest("GET", "http://" + refused + "/");
    injected.headers.add("X-Token", "a\r\nInjected: 1");
    // Each error starts with the method, written "Post" for "POST", and the URL in quotes. A line
    // break or quote inside the URL is escaped there, so the message stays on one line.
    struct Case {
        http::ClientRequest req;
        std::string error;
    };
    const Case cases[] = {
        {clientRequest("POST", "http://" + refused + "/token", "code=x"),
         "Post \"http://" + refused + "/token\": dial tcp " + refused + ": connect: Connection refused"},
        {clientRequest("DELETE", "http://" + refused + "/x"),
         "Delete \"http://" + refused + "/x\": dial tcp " + refused + ": connect: Connection refused"},
        {clientRequest("GET", "ftp://127.0.0.1/x"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
        {clientRequest("GET", "127.0.0.1/x"), "Get \"127.0.0.1/x\": unsupported protocol scheme \"\""},
        {clientRequest("GET", "http:///x"), "Get \"http:///x\": no Host in request URL"},
        {clientRequest("GET", "http://127.0.0.1:99999/"), "Get \"http://127.0.0.1:99999/\": invalid port \"99999\""},
        {clientRequest("GET", "http://127.0.0.1/a\nb\"c"),
         "Get \"http://127.0.0.1/a\\nb\\\"c\": invalid character in URL"},
        {injected, "Get \"http://" + refused + "/\": invalid header field value for \"X-Token\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.url);
        auto res = fetch(c.req);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), c.error);
    }
}

TEST_F(ClientTest, ReusesAConnectionOnlyAfterAnAnswerThatAllowsIt) {
    // connections is the total after two requests: 1 if the first connection was kept, 2 if not.
    // With a body of ten bytes and a limit of 4, six bytes lie beyond the limit, and a connection
    // still carrying them could not bring the next answer. At a limit of 10 the body has been
    // taken whole, so the connection is kept.
    struct Case {
        const char* name;
        Reply reply;
        std::size_t bodyLimit;
        std::size_t connections;
    };
    Reply closing = text("ok");
    closing.close = true;
    const Case cases[] = {
        {"keep-alive", text("ok"), 100, 1},
        {"Connection: close", closing, 100, 2},
        {"body cut at the limit", text("0123456789"), 4, 2},
        {"body exactly at the limit", text("0123456789"), 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, so the counts of requests and connections start from zero.
        auto server = serve([&](const Received&) { return c.reply; });
        ASSERT_TRUE(server);
        for (int i = 0; i < 2; ++i) {
            auto req = clientRequest("GET", server->baseUrl() + "/n");
            req.bodyLimit = c.bodyLimit;
            auto res = fetch(req);
            // A body cut at the limit is still an answer with its status, not an error.
            ASSERT_TRUE(res) << res.error();
            EXPECT_EQ(res->status, 200);
        }
        EXPECT_EQ(server->received().size(), 2u);
        EXPECT_EQ(server->connections(), c.connections);
    }
}

TEST_F(ClientTest, ResendsOnAFreshConnectionOnlyWhatIsSafeToResend) {
    // The server drops the kept connection as the second request arrives,
    // as one does whose idle time-out struck just then.
    struct Case {
        const char* method;
        bool succeeds;
        std::size_t requests;
        std::size_t connections;
    };
    // The GET arrives three times: the first request, the dropped second on the same connection,
    // and its repeat on a new one. The POST arrives twice on one connection and then fails,
    // because the server may have acted on it before hanging up.
    const Case cases[] = {{"GET", true, 3, 2}, {"POST", false, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Declared before the server, whose handler holds it by reference: locals are destroyed in
        // reverse order, so the counter outlives the server.
        std::atomic<int> count = 0;
        auto server = serve([&](const Received&) {
            Reply r = text("ok");
            // The count is raised before the comparison, so only the second request to arrive is
            // dropped. A repeated GET is the third and gets its answer.
            r.hangUp = ++count == 2;
            return r;
        });
        ASSERT_TRUE(server);
        const std::string url = server->baseUrl() + "/x";
        // Both methods carry the same body, so the method alone makes the difference between the
        // cases: even a GET with a body is sent again.
        ASSERT_TRUE(fetch(clientRequest(c.method, url, "a=1")));
        auto second = fetch(clientRequest(c.method, url, "a=1"));
        if (c.succeeds) {
            ASSERT_TRUE(second) << second.error();
            EXPECT_EQ(second->body, "ok");
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error(), "Post \"" + url + "\": server closed the connection before answering");
        }
        EXPECT_EQ(server->received().size(), c.requests);
        EXPECT_EQ(server->connections(), c.connections);
    }
}

TEST_F(ClientTest, ServesManyRequestsAtOnceFromSeveralThreads) {
    auto server = serve([](const Received& in) { return text(in.path); });
    ASSERT_TRUE(server);
    constexpr int kRequests = 32;
    auto results = fetchAtOnce(server->baseUrl(), kRequests);
    for (int i = 0; i < kRequests; ++i) {
        // Results must be ready by the time fetchAtOnce returns. Without this check a request that
        // never finished would block the test in get().
        ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
        auto res = results[i].get();
        ASSERT_TRUE(res) << res.error();
        // The server answers with the path it was asked for, so an answer handed to the wrong
        // request shows up as a wrong number.
        EXPECT_EQ(res->body, "/n/" + std::to_string(i));
    }
    // Some of those connections stayed idle; the next request takes one.
    std::size_t opened = server->connections();
    // Only an upper bound can be checked: a request may take over a connection that another has
    // finished with, and how often that happens depends on timing.
    EXPECT_LE(opened, static_cast<std::size_t>(kRequests));
    ASSERT_TRUE(fetch(clientRequest("GET", server->baseUrl() + "/again")));
    EXPECT_EQ(server->connections(), opened);
}

// Each loop of the service runs its own io_context; a pooled connection
// opened on one is taken by a request of another.
TEST(ClientLoops, APooledConnectionMovesToTheLoopThatTakesIt) {
    auto server = serve([](const Received& in) { return text(in.path); });
    ASSERT_TRUE(server);
    asio::io_context first, second;
    http::Client client;  // after the loops: pooled sockets go before them
    // Only the loop given runs: a connection still watched by the other
    // would never see its answer.
    for (auto [io, path] : {std::pair{&first, "/1"}, {&second, "/2"}, {&second, "/3"}, {&first, "/4"}}) {
        SCOPED_TRACE(path);
        auto res = testsupport::run(*io, client.send(clientRequest("GET", server->baseUrl() + path)));
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->body, path);
    }
    // All four requests share one connection: opened for "/1" on the first loop, taken by the
    // second for "/2", used there again for "/3", and moved back for "/4".
    EXPECT_EQ(server->connections(), 1u);
}

}  // namespace
}  // namespace clienttest
