/*
 * Drives a fake OAuth provider, and the loopback server class beside it, over real loopback
 * connections. The fixture holds one io_context and one HTTP client; a test starts a provider, may
 * script its answers, sends requests through fetch, and then compares both the response and what
 * the provider recorded. The redirect test adds a second loopback server that plays the service
 * the browser returns to. The last test leaves the fixture aside and uses plain sockets on
 * threads, because it needs several requests in flight at once.
 */
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/client_request.hpp"
#include "support/run.hpp"

namespace {

using testsupport::clientRequest;

using namespace std::chrono_literals;
using fakes::FakeProvider;
namespace asio = boost::asio;

// Reports a failed start with EXPECT_TRUE and returns null, since gtest's ASSERT macros only work
// in functions that return void. Callers therefore assert on the pointer before they use it.
std::unique_ptr<FakeProvider> startProvider(fakes::ServeOptions options = {}) {
    auto p = FakeProvider::start(std::move(options));
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
}

// gtest builds a new fixture for each test, so a client and its open connections are not carried
// into the next one. Within a test the client is shared, which the connection count in
// RecordsEveryRequest depends on.
struct FakeProviderTest : ::testing::Test {
    asio::io_context io;
    http::Client client;

    http::ClientResult fetch(http::ClientRequest req) { return testsupport::run(io, client.send(std::move(req))); }
};

TEST_F(FakeProviderTest, SendsTheBrowserBackWithCodeAndState) {
    auto provider = startProvider();
    ASSERT_TRUE(provider);
    // Stands in for the service's callback route.
    auto callback = fakes::LoopbackServer::start([](const fakes::Received&) {
        fakes::Reply r;
        r.response.body = "called back";
        return r;
    });
    ASSERT_TRUE(callback) << callback.error();
    const std::string cb = (*callback)->baseUrl() + "/cb";
    // The callback URL as a form or query value, escaped by hand: ':' is %3A and '/' is %2F, so
    // port 8080 gives an ending of %3A8080%2Fcb.
    const std::string cbEscaped = "http%3A%2F%2F127.0.0.1%3A" + std::to_string((*callback)->port()) + "%2Fcb";
    // The state stands for "st+1" and the code holds a slash. Both have to come back escaped,
    // because a bare '+' in a query would be read as a space.
    const std::string back = "state=st%2B1&code=4%2Ffake-auth-code";
    struct Case {
        const char* name;
        const char* method;
        std::string query;
        std::string form;
        std::string target;  // at the callback
    };
    // The cases differ in where the parameters travel, in their order and in the method. In the
    // last one the redirect URI already has a query, x=1, so state and code must be joined with
    // '&' and not with a second '?'.
    const Case cases[] = {
        {"GET", "GET", "?redirect_uri=" + cbEscaped + "&state=st%2B1&scope=email", "", "/cb?" + back},
        {"POST kept by a 307", "POST", "?state=st%2B1&redirect_uri=" + cbEscaped, "", "/cb?" + back},
        {"POST with a form", "POST", "", "redirect_uri=" + cbEscaped + "%3Fx%3D1&state=st%2B1", "/cb?x=1&" + back},
    };
    // The callback server lives through the whole loop and keeps its records, so each case expects
    // one request more than the case before.
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = clientRequest(c.method, provider->authUrl() + c.query, c.form);
        if (!c.form.empty()) req.headers.add("Content-Type", "application/x-www-form-urlencoded");
        auto res = fetch(req);
        ASSERT_TRUE(res) << res.error();
        // This body comes from the callback server, so it shows that the client followed the
        // provider's redirect to its end.
        EXPECT_EQ(res->body, "called back");
        auto got = (*callback)->received();
        ASSERT_EQ(got.size(), ++n);
        EXPECT_EQ(got.back().target, c.target);
    }

    // Without a redirect_uri there is nowhere to send the browser, so the provider has to answer
    // by itself with 400.
    auto res = fetch(clientRequest("GET", provider->authUrl() + "?state=x"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 400);
    // Three cases and the refused request make four: a request answered with an error is recorded
    // too.
    EXPECT_EQ(provider->received("/o/oauth2/auth").size(), 4u);
    EXPECT_EQ(provider->received("/token").size(), 0u);
}

TEST_F(FakeProviderTest, AnswersAsScripted) {
    struct Case {
        const char* name;
        std::function<void(FakeProvider&)> script;
        const char* method;
        const char* path;
        int status;
        const char* contentType;
        std::string body;
    };
    // Each row gives the script, the request and the whole expected answer. The last row asks for
    // the token path with GET and expects 404, so an endpoint is matched by method as well as by
    // path.
    const Case cases[] = {
        {"default token",
         {},
         "POST",
         "/token",
         200,
         "application/json",
         R"({"access_token":"fake-access-token","expires_in":3599,"refresh_token":"fake-refresh-token",)"
         R"("token_type":"Bearer"})"},
        {"form token", [](FakeProvider& p) { p.setToken(fakes::formAnswer("access_token=t1&token_type=bearer")); },
         "POST", "/token", 200, "application/x-www-form-urlencoded", "access_token=t1&token_type=bearer"},
        {"token error", [](FakeProvider& p) { p.setToken(fakes::jsonAnswer(R"({"error":"invalid_grant"})", 400)); },
         "POST", "/token", 400, "application/json", R"({"error":"invalid_grant"})"},
        {"late token",
         [](FakeProvider& p) {
             auto a = fakes::jsonAnswer(R"({"access_token":"late"})");
             // Checks that a delayed answer still arrives complete; the time it takes is not
             // measured.
             a.delay = 10ms;
             p.setToken(a);
         },
         "POST", "/token", 200, "application/json", R"({"access_token":"late"})"},
        {"default user info",
         {},
         "GET",
         "/oauth2/v2/userinfo",
         200,
         "application/json",
         R"({"id":"100000000000000000001","email":"ada@qel.edu","verified_email":true,"name":"Ada Student",)"
         R"("given_name":"Ada","family_name":"Student","picture":"https://pictures.example/ada.png","hd":"qel.edu"})"},
        {"user info not JSON",
         [](FakeProvider& p) {
             // The helper labels its answers as JSON, so the content type is replaced afterwards
             // to get an HTML error page.
             fakes::Answer a = fakes::jsonAnswer("<html>", 502);
             a.contentType = "text/html";
             p.setUserInfo(a);
         },
         "GET", "/oauth2/v2/userinfo", 502, "text/html", "<html>"},
        {"no such endpoint", {}, "GET", "/token", 404, "text/plain; charset=utf-8", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each row, so that one row's script cannot change the answers of the
        // next.
        auto provider = startProvider();
        ASSERT_TRUE(provider);
        // Rows that test the defaults have an empty function, and calling that would throw
        // std::bad_function_call.
        if (c.script) c.script(*provider);
        auto res = fetch(clientRequest(c.method, provider->baseUrl() + c.path));
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->headers.get("Content-Type"), c.contentType);
        EXPECT_EQ(res->body, c.body);
    }
}

TEST_F(FakeProviderTest, RecordsEveryRequest) {
    auto provider = startProvider();
    ASSERT_TRUE(provider);
    auto token = clientRequest("POST", provider->tokenUrl(), "code=4%2Ffake-auth-code&grant_type=authorization_code");
    token.headers.add("Content-Type", "application/x-www-form-urlencoded");
    ASSERT_TRUE(fetch(token));
    auto info = clientRequest("GET", provider->userInfoUrl() + "?alt=json");
    info.headers.add("Authorization", "Bearer fake-access-token");
    ASSERT_TRUE(fetch(info));

    // Requests are listed in order of arrival, whatever their path; received with a path, used
    // below, picks out those of one endpoint.
    auto all = provider->received();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].target, "/token");
    EXPECT_EQ(all[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
    // The body is kept as it was sent: %2F is not decoded.
    EXPECT_EQ(all[0].body, "code=4%2Ffake-auth-code&grant_type=authorization_code");
    EXPECT_EQ(all[1].method, "GET");
    // The request asked for the user info path with "?alt=json"; path and query are recorded
    // apart, without the question mark.
    EXPECT_EQ(all[1].path, "/oauth2/v2/userinfo");
    EXPECT_EQ(all[1].query, "alt=json");
    EXPECT_EQ(all[1].headers.get("Authorization"), "Bearer fake-access-token");
    EXPECT_EQ(provider->received("/oauth2/v2/userinfo").size(), 1u);
    // Two requests but one connection: the client kept the first one open and used it again.
    EXPECT_EQ(provider->connections(), 1u);
}

TEST_F(FakeProviderTest, ClosesMidAnswerWhenTold) {
    auto provider = startProvider();
    ASSERT_TRUE(provider);
    fakes::Answer cut = fakes::jsonAnswer(R"({"email":"ada@qel.edu"})");
    // Five bytes of the body go out before the connection closes, which leaves the text {"ema of
    // the JSON.
    cut.cutBody = 5;
    provider->setUserInfo(cut);
    auto res = fetch(clientRequest("GET", provider->userInfoUrl()));
    // The fetch itself succeeds, because status and headers arrived whole; the broken body is told
    // by bodyError, next to the part that was read.
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, R"({"ema)");
    EXPECT_EQ(res->bodyError, "unexpected EOF");
}

TEST_F(FakeProviderTest, ServesTlsWithACaOfItsOwn) {
    auto provider = startProvider({.tls = true});
    ASSERT_TRUE(provider);
    // A copy of the path, since it is still needed after the provider is gone.
    const std::string caFile = provider->caFile();
    std::ifstream pem(caFile);
    std::string first;
    std::getline(pem, first);
    EXPECT_EQ(first, "-----BEGIN CERTIFICATE-----");
    EXPECT_TRUE(provider->tokenUrl().starts_with("https://127.0.0.1:"));

    // The variable is set only while the new client is built and is removed before the request, so
    // the client has to take in the CA during construction. Later tests in this process do not see
    // it.
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    client = http::Client();
    unsetenv("SSL_CERT_FILE");
    auto res = fetch(clientRequest("POST", provider->tokenUrl(), "grant_type=authorization_code"));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(provider->received("/token").size(), 1u);

    // Destroying the provider has to remove its CA file as well.
    provider.reset();
    EXPECT_FALSE(std::filesystem::exists(caFile));
}

// With several threads, requests are answered at once: each reply waits
// until all four are inside, which one thread would never see.
TEST(LoopbackServer, ThreadsAnswerAtOnce) {
    constexpr int kClients = 4;
    // The handler refers to these three, so they are declared before the server and outlive it.
    std::mutex mutex;
    std::condition_variable all;
    int inside = 0;
    auto server = fakes::LoopbackServer::start(
        [&](const fakes::Received&) {
            std::unique_lock lock(mutex);
            ++inside;
            all.notify_all();
            // The fourth handler to enter wakes the others. The count is not lowered again, so one
            // that wakes late still sees four. With too few threads the wait runs out after 10 s
            // and the reply is 503, so the test fails instead of hanging.
            const bool met = all.wait_for(lock, 10s, [&] { return inside >= kClients; });
            fakes::Reply r;
            r.response.status = met ? 200 : 503;
            // The clients read until the connection closes, so the server must close it after the
            // reply.
            r.close = true;
            return r;
        },
        {.record = false, .threads = kClients});
    ASSERT_TRUE(server) << server.error();

    // Sized before the threads start: each writes only its own element, so no lock is needed.
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect({asio::ip::make_address_v4("127.0.0.1"), (*server)->port()}, ec);
            if (!ec) asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
            // Reading to the close ends with an end-of-file error in ec, which is expected and not
            // looked at. If connecting or writing failed, the answer stays empty and the check on
            // its first line fails.
            if (!ec) asio::read(socket, asio::dynamic_buffer(answers[i]), ec);  // to the close
        });
    // All threads must have ended before their answers are read.
    for (auto& c : clients) c.join();
    for (const auto& answer : answers) EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

}  // namespace
