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

// 47 bytes long, the Content-Length that tests below expect as a literal: a change of this text
// means a change of those too.
const std::string kProfileBody = R"({"message": "Profile endpoint", "status": "OK"})";

// extra holds whole header lines, each with its own CRLF, because the blank line that ends the
// header is appended straight after it.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// The tests of this suite share one server process, started before the first and deleted after the
// last. The pointer is static because gtest builds a new fixture object for each test. A test may
// therefore leave no lasting change in the server and opens its own connections.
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

// The query, the cookie and the bearer token are there to be ignored: the answer is the same as to
// a bare request.
TEST_F(Server, ProfileAnswerIsExact) {
    auto r = testsupport::request(server->port(),
                                  get("/api/auth/profile?x=1", "Cookie: a=b\r\nAuthorization: Bearer x\r\n"));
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
    ASSERT_TRUE(c.send(get("/api/auth/profile") + get("/nope") + "HEAD /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c.read();
    auto second = c.read();
    // A HEAD answer announces the 47 bytes a GET would get but sends none, so the reader has to be
    // told, or it would wait for a body by the Content-Length.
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
    // That a connection stays open can be shown only by watching it for a while; 200 ms bounds the
    // cost of that.
    EXPECT_FALSE(c.closedByPeer(200ms));
}

// HTTP/1.0 closes by default, the reverse of 1.1, and needs no Host line, which a 1.1 request
// below is refused for lacking. The status line answers in the client's version.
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
    // The value alone is 1048576 bytes, so with the request line and the names the header is
    // already slightly over 1 MiB and still served. Another 4096 bytes, as below, take it past the
    // bound.
    auto ok = testsupport::request(server->port(), get("/api/auth/profile", "X-Big: " + under + "\r\n"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);

    RawConnection c(server->port());
    std::string over(1024 * 1024 + 4096, 'a');
    // The result of the send is left unchecked: the server may answer and close before it has
    // taken all the bytes. The answer read next decides.
    c.send(get("/api/auth/profile", "X-Big: " + over + "\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(Server, UnparsableRequestsGet400AndClose) {
    // Both lengths: a request a proxy and the service could split apart.
    const char* const bothLengths =
        "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    // In order: no request line, a header line without a colon, a broken percent escape, a target
    // without its leading slash, no Host, two Hosts, and both body lengths. Each gets a new
    // connection, since the refusal closes the one it came on.
    for (const std::string bad :
         {"NOT HTTP AT ALL\r\n\r\n", "GET /x HTTP/1.1\r\nBad Header\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
          "GET x HTTP/1.1\r\nHost: x\r\n\r\n", "GET /api/auth/profile HTTP/1.1\r\n\r\n",
          "GET /api/auth/profile HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bothLengths}) {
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

// Bodies are read (and dropped) by the sign-in route; what their framing
// may hold is the server's to bound.
TEST_F(Server, BodiesChunkLinesAndTrailersAreHeldToTheirLimits) {
    const std::size_t mib = 1 << 20;
    // framing is whole header lines ending in CRLF; the blank line after them is added here.
    auto post = [](const std::string& framing, const std::string& body) {
        return "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n" + body;
    };
    auto chunked = [&](const std::string& chunks) { return post("Transfer-Encoding: chunked\r\n", chunks); };
    // The announced length and the bytes sent agree, so a refusal can only be about the size.
    auto sized = [&](std::size_t length) {
        return post("Content-Length: " + std::to_string(length) + "\r\n", std::string(length, 'b'));
    };
    // 2 bytes of "1;" and 4094 of extension make 4096, the CRLF not counted. The rows that add one
    // more "e" have a line of 4097 bytes and are refused.
    const std::string ext(4096 - 2, 'e');  // "1;" and this: the longest chunk-size line
    struct Row {
        std::string why;
        std::string request;
        int status;
        std::string body;  // the whole body, for the server's own answers
    };
    // 307 is the sign-in route's own redirect and shows that the framing was accepted. In the last
    // row 80000 and 80001 are hexadecimal: 524288 + 524289 = 1048577 bytes, one past 1 MiB, though
    // each chunk alone is well below it, so the running total has to be checked.
    const Row table[] = {
        {"chunks with extensions and a trailer", chunked("3;a=b\r\nabc\r\n2;q=\"x y\"\r\nde\r\n0\r\nX-T: 1\r\n\r\n"),
         307, ""},
        {"a chunk-size line of 4 KiB", chunked("1;" + ext + "\r\na\r\n0\r\n\r\n"), 307, ""},
        {"a chunk-size line past 4 KiB", chunked("1;" + ext + "e\r\na\r\n0\r\n\r\n"), 400, "400 Bad Request"},
        {"a last chunk's line past 4 KiB", chunked("0;" + ext + "e\r\n\r\n"), 400, "400 Bad Request"},
        {"a trailer of a megabyte", chunked("0\r\nX-T: " + std::string(mib, 't') + "\r\n\r\n"), 307, ""},
        {"a trailer that with the header passes 1 MiB + 4 KiB",
         chunked("0\r\nX-T: " + std::string(mib + 4096, 't') + "\r\n\r\n"), 431, "431 Request Header Fields Too Large"},
        {"a body of 1 MiB", sized(mib), 307, ""},
        {"a body past 1 MiB", sized(mib + 1), 413, "413 Request Entity Too Large"},
        {"chunks past 1 MiB",
         chunked("80000\r\n" + std::string(mib / 2, 'b') + "\r\n80001\r\n" + std::string(mib / 2 + 1, 'b') +
                 "\r\n0\r\n\r\n"),
         413, "413 Request Entity Too Large"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        RawConnection c(server->port());
        c.send(row.request);
        auto r = c.read();
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, row.status);
        if (row.status == 307) {
            // A second request on the same connection shows that the body was consumed to its
            // exact end: bytes left over would be read as the start of this request.
            ASSERT_TRUE(c.send(get("/api/auth/profile")));
            auto next = c.read();
            ASSERT_TRUE(next) << "the connection did not serve on";
            EXPECT_EQ(next->body, kProfileBody);
        } else {
            EXPECT_EQ(r->body, row.body);
            EXPECT_EQ(r->header("Connection"), "close");
            EXPECT_TRUE(c.closedByPeer());
        }
    }
}

TEST_F(Server, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedAtOnce) {
    RawConnection c(server->port());
    ASSERT_TRUE(
        c.send("POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The client holds its body back until this arrives; a server that waited for the body first
    // would leave both sides waiting.
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.send("hello"));
    auto answer = c.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 307);

    // Too large a body is refused on its header: the client need not send it.
    RawConnection big(server->port());
    // 1048577 bytes are announced and none is sent, so the 413 can come from the header alone.
    ASSERT_TRUE(big.send("POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string((1 << 20) + 1) + "\r\n\r\n"));
    auto refused = big.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    EXPECT_EQ(refused->body, "413 Request Entity Too Large");
    EXPECT_TRUE(big.closedByPeer());
}

TEST_F(Server, RedirectLocationCannotInjectHeaders) {
    // The double slash is what brings about the redirect to the cleaned path. The escaped CR LF
    // has to stay escaped in Location: decoded, it would end that line and make Set-Cookie a
    // header of its own.
    auto r = testsupport::request(server->port(), get("/api//%0d%0aSet-Cookie:x=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->header("Location"), "/api/%0d%0aSet-Cookie:x=1");
    EXPECT_FALSE(r->has("Set-Cookie"));
}

TEST_F(Server, RoutesAnswerThroughTheMount) {
    // The route exists for POST, so a GET is a 405 that names the method, not a 404. The same
    // routes without the /api prefix are unknown.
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
    // The test takes a port itself: the zeroed address asks for port 0, the kernel picks a free
    // one, and getsockname tells which. It must stay open through both server starts below.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    // This server cannot come to listen, so the constructor must not wait for it; the exit status
    // is awaited instead, for a minute at most.
    ServerProcess s({{"PORT", std::to_string(port)}}, /*waitReady=*/false);
    auto status = s.wait(60s);
    // Waiting for a server to listen does not take another's listener on
    // its port for the server's.
    EXPECT_THROW(ServerProcess({{"PORT", std::to_string(port)}}), std::runtime_error);
    ::close(fd);
    // Checked after the close, so that a failed assertion, which returns at once, does not leave
    // the socket open.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(s.err().find("Failed to start server: listen tcp :" + std::to_string(port) + ": bind: "),
              std::string::npos)
        << s.err();
}

TEST(ServerLifecycle, SigtermClosesIdleConnectionsAndExitsZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        // A process ends once, so each signal gets its own.
        ServerProcess s;
        RawConnection idle(s.port());
        ASSERT_TRUE(idle.send(get("/api/auth/profile")));
        // With the answer read, the connection is known to be accepted and served, and idles in
        // keep-alive when the signal comes.
        ASSERT_TRUE(idle.read());
        auto status = s.stop(sig);
        ASSERT_TRUE(status) << "did not exit";
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(idle.closedByPeer(1s));
    }
}

}  // namespace
