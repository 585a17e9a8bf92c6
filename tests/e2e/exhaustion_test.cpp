// The server binary against clients that try to exhaust it: floods that
// never end a line, slow and silent clients, and an attacker holding every
// descriptor. Each gets its answer or its close in bounded time, and the
// server answers fresh requests and keeps its memory.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ServerProcess;

const std::map<std::string, std::string> kNoDatabase = {{"DB_HOST", "127.0.0.1"},
                                                        {"DB_PORT", std::to_string(testsupport::freePort())}};

std::map<std::string, std::string> withNoDatabase(std::map<std::string, std::string> env) {
    env.insert(kNoDatabase.begin(), kNoDatabase.end());
    return env;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

bool healthy(int port) {
    auto r = testsupport::request(port, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    return r && r->status == 200 && r->body == "ok\n";
}

// Sends head, then filler until total bytes of it are sent, the server
// answers, or it stops taking them; bounded in time. The bytes of filler
// sent.
std::size_t flood(RawConnection& c, const std::string& head, std::size_t total) {
    if (!c.send(head)) return 0;
    const std::string piece(64 * 1024, 'a');
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c.fd(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
        ssize_t n = ::send(c.fd(), piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return sent;
}

TEST(Floods, LinesThatNeverEndGetTheirAnswerAndCostTheServerNoMemory) {
    constexpr std::size_t kFlood = 200u << 20;
    const std::string chunked = "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        std::string why;
        std::string head;  // then 'a' without end
        int status;
        std::string body;
    };
    const Row table[] = {
        {"a chunk extension", chunked + "1;", 400, "400 Bad Request"},
        {"a trailer field", chunked + "0\r\nX-Flood: ", 431, "431 Request Header Fields Too Large"},
        {"a header field", "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\nX-Flood: ", 431,
         "431 Request Header Fields Too Large"},
    };
    ServerProcess s(kNoDatabase);
    ASSERT_TRUE(healthy(s.port()));
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        long before = rssKiB(s.pid());
        RawConnection c(s.port());
        std::size_t sent = flood(c, row.head, kFlood);
        auto r = c.read(false, 10s);
        long after = rssKiB(s.pid());
        ASSERT_TRUE(r) << "no answer after " << sent << " bytes";
        EXPECT_EQ(r->status, row.status);
        EXPECT_EQ(r->body, row.body);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer());
        EXPECT_LT(sent, kFlood) << "the server read all of it";
        // A few MiB: the buffer at its limit, which a sanitizer's shadow
        // memory multiplies, against a flood of 200.
        EXPECT_LT(after - before, 16 * 1024) << "RSS from " << before << " KiB to " << after << " KiB";
        EXPECT_TRUE(healthy(s.port()));
        std::cout << "flood of " << row.why << ": " << r->status << " after " << sent << " bytes, RSS " << before
                  << " KiB before, " << after << " KiB after\n";
    }
}

// One server with short time-outs for every case: each case is a client
// that is slow or silent in its own way. The idle time-out is far from the
// others, so that a case can tell which of them ended it however slow the
// machine is.
constexpr auto kIdleTimeOut = 10s;

class TimeOuts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new ServerProcess(withNoDatabase({{"HTTP_READ_TIMEOUT", "1"},
                                                   {"HTTP_IDLE_TIMEOUT", std::to_string(kIdleTimeOut.count())},
                                                   {"HTTP_WRITE_TIMEOUT", "1"}}));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static int port() { return server->port(); }
    static ServerProcess* server;
};
ServerProcess* TimeOuts::server = nullptr;

using Clock = std::chrono::steady_clock;

TEST_F(TimeOuts, ARequestThatArrivesTooSlowlyGets408) {
    const std::string header = "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    struct Row {
        std::string why;
        std::string first;
        std::string trickle;  // one byte of it every 200 ms
    };
    const Row table[] = {
        {"a header a byte at a time", header, std::string(100, 'x')},
        {"a body that stops short", "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        RawConnection c(port());
        auto start = Clock::now();
        ASSERT_TRUE(c.send(row.first));
        // The time-out runs from the first byte, not from the last.
        for (char byte : row.trickle) {
            std::this_thread::sleep_for(200ms);
            if (!c.send(std::string(1, byte))) break;
        }
        auto r = c.read(false, 2 * kIdleTimeOut);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_GE(Clock::now() - start, 1s) << "before the time-out";
        EXPECT_LT(Clock::now() - start, kIdleTimeOut) << "at the idle time-out rather than the read time-out";
        EXPECT_EQ(r->status, 408);
        EXPECT_EQ(r->body, "408 Request Timeout");
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_TRUE(healthy(port()));
}

TEST_F(TimeOuts, AConnectionWithNoRequestUnderWayIsClosedWithoutAnAnswer) {
    auto closedSilently = [](RawConnection& c) {
        auto start = Clock::now();
        EXPECT_FALSE(c.read(false, 2 * kIdleTimeOut)) << "an answer came";
        EXPECT_TRUE(c.closedByPeer(0ms));
        EXPECT_GE(Clock::now() - start, 1s) << "closed before the time-out";
    };
    {
        SCOPED_TRACE("a new connection that never sends");
        RawConnection silent(port());
        closedSilently(silent);
    }
    {
        SCOPED_TRACE("keep-alive between requests");
        RawConnection kept(port());
        // The time-out runs from the end of each answer: a request a second
        // after one is served on the same connection.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(kept.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto r = kept.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_FALSE(r->has("Connection"));
            std::this_thread::sleep_for(1s);
        }
        closedSilently(kept);
    }
    EXPECT_TRUE(healthy(port()));
}

// The descriptors the test itself may hold.
void raiseOwnFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(OutOfConnections, AFreshRequestIsAnsweredWhileAnAttackerHoldsEveryDescriptor) {
    constexpr int kFiles = 128;
    raiseOwnFileLimit();
    struct Row {
        std::string why;
        std::map<std::string, std::string> env;
        std::string reason;  // in the warning
        bool outOfDescriptors = false;
    };
    // Out of descriptors, UndefinedBehaviorSanitizer's vptr check reports
    // valid objects as having an invalid vptr (see ServerProcess): that
    // server lives on after a report, and its other reports fail the test.
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    const std::string reportsNotFatal = (ubsan ? std::string(ubsan) + ":" : "") + "halt_on_error=0";
    const Row table[] = {
        {"MAX_CONNECTIONS by default, the open-files limit less 64", {}, "(64 open, the most allowed)"},
        {"descriptors run out first",
         {{"MAX_CONNECTIONS", "100000"}, {"UBSAN_OPTIONS", reportsNotFatal}},
         "(accept: Too many open files)",
         true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        auto start = Clock::now();
        ServerProcess s(withNoDatabase(row.env), true, {"prlimit", "--nofile=" + std::to_string(kFiles)});
        if (row.outOfDescriptors) s.ignoreInvalidVptrReports();
        // Idle keep-alive connections, more than the server has descriptors:
        // the older ones are closed to make room for the newer.
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < kFiles + 64; ++i) {
            held.push_back(std::make_unique<RawConnection>(s.port()));
            ASSERT_TRUE(held.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
            auto r = held.back()->read(false, 10s);
            ASSERT_TRUE(r) << "connection " << i << " got no answer; the server's standard error:\n"
                           << s.err() << "its standard output:\n"
                           << s.out();
        }
        EXPECT_TRUE(healthy(s.port()));
        std::string err = s.err();
        std::size_t warnings = count(err, "Warning: out of connections");
        EXPECT_GE(warnings, 1u) << err;
        EXPECT_LE(warnings, 1 + static_cast<std::size_t>((Clock::now() - start) / 10s)) << err;
        EXPECT_NE(err.find("Warning: out of connections " + row.reason +
                           ": closing the longest-idle keep-alive connections to make room\n"),
                  std::string::npos)
            << err;
    }
}

// At MAX_CONNECTIONS with none idle, the connections that have been
// sending their header the longest are closed to make room for a fresh
// one, which is answered long before their read time-out; idle ones go
// first, and then the headers stay.
TEST(OutOfConnections, ConnectionsLongestAtTheirHeaderMakeRoomAfterTheIdleOnes) {
    constexpr int kMost = 50;
    struct Row {
        std::string why;
        int idle;  // of kMost, the rest sending their header
    };
    const Row table[] = {{"none idle", 0}, {"some idle", 5}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        ServerProcess s(withNoDatabase({{"MAX_CONNECTIONS", std::to_string(kMost)}, {"HTTP_READ_TIMEOUT", "60"}}));
        std::vector<std::unique_ptr<RawConnection>> idle, headers;
        for (int i = 0; i < row.idle; ++i) {
            idle.push_back(std::make_unique<RawConnection>(s.port()));
            ASSERT_TRUE(idle.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
            ASSERT_TRUE(idle.back()->read());
        }
        for (int i = row.idle; i < kMost; ++i) {
            headers.push_back(std::make_unique<RawConnection>(s.port()));
            ASSERT_TRUE(headers.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        }
        // All taken in, and past the tick in which a header may start
        // unharmed.
        std::this_thread::sleep_for(1s);
        auto start = Clock::now();
        auto r = testsupport::request(s.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        auto waited = Clock::now() - start;
        ASSERT_TRUE(r) << s.err();
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(waited, 10s);
        std::cout << row.why << ": the fresh request was answered in "
                  << std::chrono::duration<double, std::milli>(waited).count() << " ms\n";
        if (row.idle == 0) {
            EXPECT_TRUE(headers.front()->closedByPeer()) << "the longest at its header is still open";
        } else {
            for (auto& c : idle) EXPECT_TRUE(c->closedByPeer());
            for (auto& c : headers)
                EXPECT_FALSE(c->closedByPeer(0ms)) << "a header was closed while idle ones were left";
        }
    }
}

}  // namespace
