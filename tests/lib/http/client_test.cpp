#include "http/client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "support/client_request.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"

namespace {

using testsupport::clientRequest;

using namespace std::chrono_literals;
using fakes::LoopbackServer;
using fakes::Received;
using fakes::Reply;
namespace asio = boost::asio;

Reply text(std::string body, int status = 200) {
    Reply r;
    r.response.status = status;
    r.response.headers.set("Content-Type", "text/plain");
    r.response.body = std::move(body);
    return r;
}

std::unique_ptr<LoopbackServer> serve(fakes::ReplyFunc reply, fakes::ServeOptions options = {}) {
    auto server = LoopbackServer::start(std::move(reply), std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// A port on loopback that nothing listens on.
std::uint16_t closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

struct ClientTest : ::testing::Test {
    asio::io_context io, otherLoop;
    http::Client client;  // after the loops: pooled sockets go before their io_context

    http::ClientResult fetch(http::ClientRequest req) { return testsupport::run(io, client.send(std::move(req))); }

    // GET base + "/n/0" and onwards, count of them, all started at once
    // and dealt in turn to two loops, each run by a thread of its own as the
    // service's are; the results in order, each ready or not.
    std::vector<std::future<http::ClientResult>> fetchAtOnce(const std::string& base, int count) {
        std::vector<std::future<http::ClientResult>> results;
        for (int i = 0; i < count; ++i)
            results.push_back(asio::co_spawn(i % 2 == 0 ? io : otherLoop,
                                             client.send(clientRequest("GET", base + "/n/" + std::to_string(i))),
                                             asio::use_future));
        io.restart();
        otherLoop.restart();
        // Bounds for a client that never answers; done sooner, they end sooner.
        std::thread second([&] { otherLoop.run_for(60s); });
        io.run_for(60s);
        second.join();
        return results;
    }
};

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
        ASSERT_EQ(got.size(), ++n);
        EXPECT_EQ(got.back().raw, c.wire);
    }
}

TEST_F(ClientTest, NamesTheMethodAndAddressWhenNoAnswerCame) {
    const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
    http::ClientRequest injected = clientRequest("GET", "http://" + refused + "/");
    injected.headers.add("X-Token", "a\r\nInjected: 1");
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
        auto server = serve([&](const Received&) { return c.reply; });
        ASSERT_TRUE(server);
        for (int i = 0; i < 2; ++i) {
            auto req = clientRequest("GET", server->baseUrl() + "/n");
            req.bodyLimit = c.bodyLimit;
            auto res = fetch(req);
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
    const Case cases[] = {{"GET", true, 3, 2}, {"POST", false, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::atomic<int> count = 0;
        auto server = serve([&](const Received&) {
            Reply r = text("ok");
            r.hangUp = ++count == 2;
            return r;
        });
        ASSERT_TRUE(server);
        const std::string url = server->baseUrl() + "/x";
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

TEST_F(ClientTest, FollowsRedirectsAsTheStatusSays) {
    struct Case {
        int status;
        std::string location;  // {base} stands for the server's address
        const char* method;    // of the second request; empty: none sent
        const char* body;
    };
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
        auto server = serve([&](const Received& in) {
            if (in.path != "/start") return text("done");
            Reply r = text("moved", c.status);
            std::string location = c.location;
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
        if (*c.method == 0) {
            EXPECT_EQ(res->status, c.status);
            EXPECT_EQ(got.size(), 1u);
            continue;
        }
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "done");
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].target, "/final");
        EXPECT_EQ(got[1].method, c.method);
        EXPECT_EQ(got[1].body, c.body);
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
        EXPECT_EQ(server->received().size(), c.otherPort ? 1u : 2u);
        auto got = (c.otherPort ? *other : *server).received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().target, "/final");
        EXPECT_EQ(got.back().headers.has("Authorization"), c.kept);
        EXPECT_EQ(got.back().headers.has("Cookie"), c.kept);
        EXPECT_EQ(got.back().headers.get("X-Keep"), "1");
    }
}

// The provider's endpoints are https: a redirect may neither take what was
// sent there into the clear nor carry a body or a token to another origin.
TEST_F(ClientTest, RefusesRedirectsThatWouldLeakWhatWasSentSecurely) {
    auto plain = serve([](const Received&) { return text("stolen"); });
    ASSERT_TRUE(plain);
    const std::string plainBase = plain->baseUrl();
    std::string location;  // where the secure server sends /start
    auto secure = serve(
        [&](const Received& in) {
            if (in.path != "/start") return text("done");
            Reply r = text("moved", in.method == "POST" && location.ends_with("/303") ? 303 : 307);
            r.response.headers.set("Location", location);
            return r;
        },
        {.tls = true});
    ASSERT_TRUE(secure);
    setenv("SSL_CERT_FILE", secure->caFile().c_str(), 1);
    client = http::Client();
    unsetenv("SSL_CERT_FILE");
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
        const std::size_t before = secure->received().size();
        auto req =
            clientRequest(c.method, secure->baseUrl() + "/start", c.method == "POST" ? "client_secret=s&code=c" : "");
        req.headers.add("Authorization", "Bearer secret");
        auto res = fetch(req);
        auto got = secure->received();
        ASSERT_EQ(got.size() - before, c.secureRequests);
        if (!c.error.empty()) {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error(), c.error);
            continue;
        }
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->body, "done");
        EXPECT_EQ(got.back().method, "GET");
        EXPECT_EQ(got.back().body, "");
        EXPECT_FALSE(got.back().headers.has("Authorization"));
    }
    EXPECT_TRUE(plain->received().empty());
}

TEST_F(ClientTest, StopsAfterTenRequestsInARedirectChain) {
    auto server = serve([](const Received& in) {
        Reply r = text("", 302);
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
        EXPECT_EQ(res.error(), std::string(*method == 'G' ? "Get" : "Post") + " \"" + server->baseUrl() +
                                   "/loop/10\": stopped after 10 redirects");
        auto got = server->received();
        ASSERT_EQ(got.size() - before, 10u);
        EXPECT_EQ(got.back().target, "/loop/9");
    }
}

TEST_F(ClientTest, VerifiesTheServerCertificate) {
    struct Case {
        std::vector<std::string> certNames;
        const char* host;
        bool trustCa;
        const char* error;  // empty: the exchange succeeds
    };
    const Case cases[] = {
        {{"127.0.0.1"}, "127.0.0.1", true, ""},
        {{"localhost"}, "localhost", true, ""},
        {{"127.0.0.1"},
         "127.0.0.1",
         false,
         "tls: failed to verify certificate: unable to get local issuer certificate"},
        {{"wrong.example"}, "127.0.0.1", true, "tls: failed to verify certificate: IP address mismatch"},
        {{"127.0.0.1"}, "localhost", true, "tls: failed to verify certificate: hostname mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.trustCa ? " trusting the CA" : " with the default store"));
        auto server = serve([](const Received&) { return text("ok"); }, {.tls = true, .certNames = c.certNames});
        ASSERT_TRUE(server);
        // The trust store is read when the client is made.
        if (c.trustCa)
            setenv("SSL_CERT_FILE", server->caFile().c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        client = http::Client();
        unsetenv("SSL_CERT_FILE");

        const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server->port()) + "/token";
        for (int i = 0; i < 2; ++i) {
            auto res = fetch(clientRequest("POST", url, "code=x"));
            if (*c.error == 0) {
                ASSERT_TRUE(res) << res.error();
                EXPECT_EQ(res->body, "ok");
            } else {
                ASSERT_FALSE(res);
                EXPECT_EQ(res.error(), "Post \"" + url + "\": " + c.error);
            }
        }
        EXPECT_EQ(server->received().size(), *c.error == 0 ? 2u : 0u);
        EXPECT_EQ(server->connections(), *c.error == 0 ? 1u : 2u);
    }
}

// The name OpenSSL looks a CA up by in a hashed directory: "<hash>.0".
std::string hashedName(const std::string& pemFile) {
    std::FILE* f = std::fopen(pemFile.c_str(), "r");
    if (!f) return "";
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return "";
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    return name;
}

TEST_F(ClientTest, TrustsAHashedDirectoryAndWaitsForTheStoreToLoad) {
    auto server = serve([](const Received& in) { return text(in.path); }, {.tls = true, .certNames = {"127.0.0.1"}});
    ASSERT_TRUE(server);
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("client-test-ca-" + std::to_string(::getpid()));
    fs::create_directories(dir / "empty");
    const std::string hashed = hashedName(server->caFile());
    ASSERT_FALSE(hashed.empty());
    fs::copy_file(server->caFile(), dir / hashed, fs::copy_options::overwrite_existing);

    struct Case {
        fs::path certDir;
        const char* error;  // empty: every request succeeds
    };
    const Case cases[] = {
        {dir, ""},
        {dir / "empty", "tls: failed to verify certificate: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certDir.string());
        // The system bundle as well, which takes long enough to load that
        // the requests below find the store not ready yet.
        unsetenv("SSL_CERT_FILE");
        setenv("SSL_CERT_DIR", c.certDir.c_str(), 1);
        client = http::Client();
        unsetenv("SSL_CERT_DIR");

        constexpr int kRequests = 8;
        auto results = fetchAtOnce(server->baseUrl(), kRequests);
        for (int i = 0; i < kRequests; ++i) {
            ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
            auto res = results[i].get();
            if (*c.error == 0) {
                ASSERT_TRUE(res) << res.error();
                EXPECT_EQ(res->body, "/n/" + std::to_string(i));
            } else {
                ASSERT_FALSE(res);
                EXPECT_TRUE(res.error().ends_with(c.error)) << res.error();
            }
        }
    }
    fs::remove_all(dir);
}

TEST_F(ClientTest, GivesUpOnAHandshakeThatNeverEnds) {
    // Listening but never accepting: the kernel takes the connection and
    // nobody ever answers the TLS hello.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client = http::Client({.handshake = 100ms});
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    auto res = fetch(clientRequest("GET", url));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "Get \"" + url + "\": TLS handshake timeout");
}

// A peer on loopback that takes one connection, reads what comes first,
// sends some bytes and then nothing more; it notes whether the client
// closed the connection afterwards.
class StallingPeer {
public:
    explicit StallingPeer(std::string bytes) : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        thread_ = std::thread([this, bytes = std::move(bytes)] {
            const int fd = acceptor_.native_handle();
            pollfd listening{fd, POLLIN, 0};
            if (::poll(&listening, 1, 10'000) <= 0) return;
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[16 * 1024];
            pollfd in{c, POLLIN, 0};
            if (::poll(&in, 1, 10'000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0)
                (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // Until the client lets go: end of stream or a reset.
            for (int i = 0; i < 100 && !closed_; ++i) {
                if (::poll(&in, 1, 100) <= 0) continue;
                closed_ = ::recv(c, buf, sizeof buf, 0) <= 0;
            }
            ::close(c);
        });
    }
    ~StallingPeer() {
        if (thread_.joinable()) thread_.join();
    }
    StallingPeer(const StallingPeer&) = delete;
    StallingPeer& operator=(const StallingPeer&) = delete;

    std::string url(std::string_view scheme, std::string_view path) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
               std::string(path);
    }
    // Whether the client closed the connection, waiting for it at most 10 s.
    bool closedByClient() {
        if (thread_.joinable()) thread_.join();
        return closed_;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

TEST_F(ClientTest, GivesUpOnARequestNotAnsweredWithinTheLimitAndDropsItsConnection) {
    client = http::Client({.total = 200ms});
    struct Case {
        const char* why;
        std::string method, scheme, answer;
        bool redirected;  // reached through a redirect from the loopback server
    };
    const Case cases[] = {
        {"no answer", "GET", "http", "", false},
        {"a header and part of the body", "GET", "http", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
         false},
        {"a TLS handshake that never ends", "POST", "https", "", false},
        {"the second request of a redirect", "GET", "http", "", true},
    };
    auto redirecting = serve([](const Received& in) {
        Reply r = text("", 302);
        r.response.headers.set("Location", in.query);
        return r;
    });
    ASSERT_TRUE(redirecting);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        StallingPeer peer(c.answer);
        const std::string stalled = peer.url(c.scheme, "/token");
        const std::string url = c.redirected ? redirecting->baseUrl() + "/start?" + stalled : stalled;
        auto res = fetch(clientRequest(c.method, url, c.method == "POST" ? "code=c" : ""));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error(), (c.method == "GET" ? "Get \"" : "Post \"") + stalled + "\": timed out after 200ms");
        EXPECT_TRUE(peer.closedByClient());
    }
}

TEST_F(ClientTest, AnAnswerWithinTheLimitComesThroughAndItsConnectionIsKept) {
    client = http::Client({.total = 10s});
    auto server = serve([](const Received& in) { return text(in.path); });
    ASSERT_TRUE(server);
    for (const char* path : {"/1", "/2"}) {
        auto res = fetch(clientRequest("GET", server->baseUrl() + path));
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->body, path);
    }
    EXPECT_EQ(server->connections(), 1u);
}

TEST_F(ClientTest, KeepsWhatArrivedOfABody) {
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        std::optional<std::size_t> cutBody;
        std::size_t bodyLimit;
        std::string expectBody;
        const char* expectError;
    };
    const std::string big(3000, 'a');  // sent chunked: "bb8\r\n" and then the bytes
    const Case cases[] = {
        {"within the limit", "GET", "0123456789", {}, 100, "0123456789", ""},
        {"beyond the limit", "GET", "0123456789", {}, 4, "0123", ""},
        {"a limit of nothing", "GET", "0123456789", {}, 0, "", ""},
        {"closed mid-body", "GET", "0123456789", 3, 100, "012", "unexpected EOF"},
        {"closed mid-chunk", "GET", big, 100, 10000, std::string(95, 'a'), "unexpected EOF"},
        {"HEAD", "HEAD", "0123456789", {}, 100, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serve([&](const Received&) {
            Reply r = text(c.body);
            r.cutBody = c.cutBody;
            return r;
        });
        ASSERT_TRUE(server);
        auto req = clientRequest(c.method, server->baseUrl() + "/b");
        req.bodyLimit = c.bodyLimit;
        auto res = fetch(req);
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.expectBody);
        EXPECT_EQ(res->bodyError, c.expectError);
    }
}

TEST_F(ClientTest, ServesManyRequestsAtOnceFromSeveralThreads) {
    auto server = serve([](const Received& in) { return text(in.path); });
    ASSERT_TRUE(server);
    constexpr int kRequests = 32;
    auto results = fetchAtOnce(server->baseUrl(), kRequests);
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
        auto res = results[i].get();
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->body, "/n/" + std::to_string(i));
    }
    // Some of those connections stayed idle; the next request takes one.
    std::size_t opened = server->connections();
    EXPECT_LE(opened, static_cast<std::size_t>(kRequests));
    ASSERT_TRUE(fetch(clientRequest("GET", server->baseUrl() + "/again")));
    EXPECT_EQ(server->connections(), opened);
}

}  // namespace

namespace {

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
    EXPECT_EQ(server->connections(), 1u);
}

}  // namespace
