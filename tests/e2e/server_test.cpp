// The server binary over real sockets: framing, keep-alive, pipelining,
// limits, start-up and shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ServerProcess;

const std::string kProfileBody = R"({"message": "Profile endpoint", "status": "OK"})";

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static ServerProcess* server;
};
ServerProcess* Server::server = nullptr;

TEST_F(Server, ProfileAnswerIsExact) {
    auto r = testsupport::request(server->port(), get("/api/auth/profile?x=1", "Cookie: a=b\r\nAuthorization: Bearer x\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Content-Length"), "47");
    EXPECT_TRUE(r->header("Date").ends_with(" GMT"));
    EXPECT_EQ(r->body, kProfileBody);
}

TEST_F(Server, KeepAliveAndPipelinedRequestsAnswerInOrder) {
    RawConnection c(server->port());
    // Three requests in one write: answers must come back in order.
    ASSERT_TRUE(c.send(get("/api/auth/profile") + get("/nope") +
                       "HEAD /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.read();
    auto second = c.read();
    auto third = c.read(/*head=*/true);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 404);
    EXPECT_EQ(second->body, "404 page not found\n");
    EXPECT_EQ(third->status, 200);
    EXPECT_EQ(third->header("Content-Length"), "47");
    // The HEAD answer carried no body: the next answer starts right away.
    ASSERT_TRUE(c.send(get("/api/auth/profile")));
    auto fourth = c.read();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->body, kProfileBody);
    EXPECT_FALSE(c.closedByPeer(200ms));
}

TEST_F(Server, Http10ClosesUnlessKeepAliveAsked) {
    RawConnection plain(server->port());
    ASSERT_TRUE(plain.send("GET /api/auth/profile HTTP/1.0\r\n\r\n"));
    auto r = plain.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, kProfileBody);
    EXPECT_TRUE(plain.closedByPeer());

    RawConnection kept(server->port());
    ASSERT_TRUE(kept.send("GET /api/auth/profile HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto k = kept.read();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->header("Connection"), "keep-alive");
    EXPECT_FALSE(kept.closedByPeer(200ms));
}

TEST_F(Server, ConnectionCloseIsHonoured) {
    RawConnection c(server->port());
    ASSERT_TRUE(c.send(get("/api/auth/profile", "Connection: close\r\n")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Server, OversizedHeadersGet431AndClose) {
    // Just under the limit is served; over it is refused.
    std::string under(1024 * 1024, 'a');
    auto ok = testsupport::request(server->port(), get("/api/auth/profile", "X-Big: " + under + "\r\n"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    RawConnection c(server->port());
    std::string over(1024 * 1024 + 4096, 'a');
    c.send(get("/api/auth/profile", "X-Big: " + over + "\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Server, UnparsableRequestsGet400AndClose) {
    for (const std::string bad : {"NOT HTTP AT ALL\r\n\r\n", "GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
                                  "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET x HTTP/1.1\r\nHost: x\r\n\r\n",
                                  "GET /api/auth/profile HTTP/1.1\r\n\r\n",
                                  "GET /api/auth/profile HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                                  "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(bad);
        RawConnection c(server->port());
        c.send(bad);
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(c.closedByPeer());
    }
}

TEST_F(Server, RedirectLocationCannotInjectHeaders) {
    auto r = testsupport::request(server->port(), get("/api//%0d%0aSet-Cookie:x=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->header("Location"), "/api/%0d%0aSet-Cookie:x=1");
    EXPECT_FALSE(r->has("Set-Cookie"));
}

TEST_F(Server, RoutesAnswerThroughTheMount) {
    auto wrongMethod = testsupport::request(server->port(), get("/api/auth/OAuth"));
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 405);
    EXPECT_EQ(wrongMethod->header("Allow"), "POST");
    auto bare = testsupport::request(server->port(), get("/auth/profile"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 404);
    auto api = testsupport::request(server->port(), get("/api"));
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 301);
    EXPECT_EQ(api->header("Location"), "/api/");
}

TEST(ServerLifecycle, PrintsSettingsLineFirst) {
    ServerProcess s;
    EXPECT_TRUE(s.out().starts_with("Loading config vars....\n")) << s.out();
}

TEST(ServerLifecycle, BindFailureIsReportedWithExitStatus1) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    ServerProcess s({{"PORT", std::to_string(port)}}, /*waitReady=*/false);
    auto status = s.wait(20s);
    ::close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(s.err().find("Failed to start server: listen tcp :" + std::to_string(port) + ": bind: "),
              std::string::npos)
        << s.err();
}

TEST(ServerLifecycle, SigtermClosesIdleConnectionsAndExitsZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        ServerProcess s;
        RawConnection idle(s.port());
        ASSERT_TRUE(idle.send(get("/api/auth/profile")));
        ASSERT_TRUE(idle.read());
        auto status = s.stop(sig, 15s);
        ASSERT_TRUE(status) << "did not exit";
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(idle.closedByPeer(1s));
    }
}

}  // namespace
