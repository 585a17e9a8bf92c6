// The client's limits: a handshake and a request given up on in time, an
// answer within them kept, and what arrived of a body within its limit.

#include "http/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "lib/http/client_fixture.hpp"

namespace clienttest {
namespace {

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

}  // namespace
}  // namespace clienttest
