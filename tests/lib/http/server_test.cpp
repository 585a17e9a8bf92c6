// The server in-process: listening addresses, draining and shutdown over
// loopback sockets.

#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/deadline_lists.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::RawConnection;

TEST(Listen, Addresses) {
    struct Case {
        std::string address;
        std::string error;  // empty: bound
    };
    const Case cases[] = {
        {":0", ""},
        {"127.0.0.1:0", ""},
        {"[::1]:0", ""},
        {"localhost:0", ""},
        {"8080", "listen tcp 8080: address 8080: missing port in address"},
        {":70000", "listen tcp :70000: address 70000: invalid port"},
        {":-1", "listen tcp :-1: address -1: invalid port"},
        {"127.0.0.1:", "listen tcp 127.0.0.1:: address : invalid port"},
        {"127.0.0.1:8o", "listen tcp 127.0.0.1:8o: address 8o: invalid port"},
        {"::1:80", "listen tcp ::1:80: address ::1:80: bad host"},
        {"example.com:80", "listen tcp example.com:80: host example.com: not an IP address or localhost"},
        {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto server = http::Listen(io, c.address);
        EXPECT_EQ(server ? "" : server.error(), c.error) << c.address;
        if (server) {
            EXPECT_NE(http::boundPort(**server), 0) << c.address;
        }
    }
}

// Whether connecting to port is refused, trying for about five seconds.
bool refusedWithin5s(int port) {
    for (int i = 0; i < 500; ++i) {
        try {
            RawConnection late(port);
            std::this_thread::sleep_for(10ms);
        } catch (const std::runtime_error&) {
            return true;
        }
    }
    return false;
}

// A server on its own loop thread. "/slow" answers once the test opens
// the gate; every other path at once.
class Drain : public ::testing::Test {
protected:
    void SetUp() override {
        auto listened = http::Listen(io, "127.0.0.1:0");
        ASSERT_TRUE(listened) << listened.error();
        server = *listened;
        port = http::boundPort(*server);
        http::Serve(server, [this](const http::Request& r, http::Response& w) { return answer(r, w); });
        loop = std::jthread([this] { io.run(); });
    }
    void TearDown() override {
        openGate();
        if (server) shutdown();
        work.reset();
        loop = {};
    }

    net::Task<void> answer(const http::Request& r, http::Response& w) {
        if (r.path == "/slow") co_await gate.async_wait(net::use);
        w.body = "done " + r.path;
    }
    void openGate() {
        asio::post(io, [this] { gate.cancel(); });
    }
    void shutdown() { asio::co_spawn(io, http::Shutdown(server, 10s), asio::use_future).get(); }

    // The answer to one request on c; nothing when the connection ended first.
    static std::optional<testsupport::RawResponse> ask(RawConnection& c, const std::string& path) {
        if (!c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
        return c.read();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
    std::shared_ptr<http::Server> server;
    int port = 0;
    std::jthread loop;
};

TEST_F(Drain, AnswersCloseTheirConnectionsWhileTheServerStillAccepts) {
    RawConnection kept(port);
    auto before = ask(kept, "/a");
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->has("Connection"));

    http::startDraining(*server);
    auto during = ask(kept, "/b");
    ASSERT_TRUE(during);
    EXPECT_EQ(during->body, "done /b");
    EXPECT_EQ(during->header("Connection"), "close");
    EXPECT_TRUE(kept.closedByPeer());

    RawConnection fresh(port);
    auto answered = ask(fresh, "/c");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body, "done /c");
    EXPECT_EQ(answered->header("Connection"), "close");
    EXPECT_TRUE(fresh.closedByPeer());
}

TEST_F(Drain, ShutdownFinishesRequestsInFlightAndClosesIdleConnections) {
    RawConnection idle(port), busy(port);
    ASSERT_TRUE(ask(idle, "/a"));
    ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 500 && http::openConnections(*server) < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(http::openConnections(*server), 2u);

    auto done = asio::co_spawn(io, http::Shutdown(server, 10s), asio::use_future);
    EXPECT_TRUE(idle.closedByPeer());
    // The listener is closed while the slow request still runs.
    bool refused = refusedWithin5s(port);
    EXPECT_TRUE(refused);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

    openGate();
    auto answer = busy.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "done /slow");
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(busy.closedByPeer());
    done.get();
    EXPECT_EQ(http::openConnections(*server), 0u);
    server = nullptr;
}

TEST_F(Drain, ANewConnectionGetsTimeForItsFirstRequest) {
    RawConnection c(port);
    for (int i = 0; i < 500 && http::openConnections(*server) < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(http::openConnections(*server), 1u);
    auto done = asio::co_spawn(io, http::Shutdown(server, 10s), asio::use_future);
    // Once the listener is closed, the shutdown sweeps idle connections.
    bool refused = refusedWithin5s(port);
    ASSERT_TRUE(refused);
    auto answer = ask(c, "/first");
    ASSERT_TRUE(answer) << "the new connection was closed as idle";
    EXPECT_EQ(answer->body, "done /first");
    EXPECT_EQ(answer->header("Connection"), "close");
    done.get();
    server = nullptr;
}

TEST_F(Drain, ConnectionsWaitingInTheBacklogAreTakenInBeforeTheListenerCloses) {
    // The loop is held while clients connect and send: the kernel completes
    // their handshakes and they wait in the backlog, unaccepted, when the
    // shutdown starts.
    std::promise<void> release;
    asio::post(io, [held = release.get_future().share()] { held.wait(); });
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(waiting.back()->send("GET /w" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    auto done = asio::co_spawn(io, http::Shutdown(server, 10s), asio::use_future);
    release.set_value();
    for (int i = 0; i < 8; ++i) {
        auto answer = waiting[i]->read();
        ASSERT_TRUE(answer) << "connection " << i << " was dropped";
        EXPECT_EQ(answer->body, "done /w" + std::to_string(i));
        EXPECT_EQ(answer->header("Connection"), "close");
    }
    done.get();
    server = nullptr;
}

TEST_F(Drain, ARequestWaitingOnAnIdleConnectionIsAnswered) {
    RawConnection c(port);
    ASSERT_TRUE(ask(c, "/a"));
    // The loop is held while the next request arrives and the shutdown
    // starts: the shutdown may look at the connection before the server
    // has read a byte of the request, which must not count as idle.
    std::promise<void> release;
    asio::post(io, [held = release.get_future().share()] { held.wait(); });
    ASSERT_TRUE(c.send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto done = asio::co_spawn(io, http::Shutdown(server, 10s), asio::use_future);
    release.set_value();
    auto answer = c.read();
    ASSERT_TRUE(answer) << "the request was dropped";
    EXPECT_EQ(answer->body, "done /b");
    done.get();
    server = nullptr;
}

// A connection idle for a while waits without its coroutine (parked); it
// is served as before, whether its next requests come one by one or in
// one write, parked again between them, and closed by a shutdown.
using Idle = Drain;
TEST_F(Idle, AParkedConnectionIsServedAsBeforeAndClosedByTheShutdown) {
    // Parked by the sweep once idle for kParkAfter ticks, or at once after
    // its first answer; waited for far longer than a sweep takes on a busy
    // machine.
    auto parkedSoon = [&] {
        for (int i = 0; i < 1000 && http::parkedConnections(*server) == 0; ++i) std::this_thread::sleep_for(10ms);
        return http::parkedConnections(*server);
    };
    RawConnection c(port);
    ASSERT_EQ(parkedSoon(), 1u) << "a new connection was not parked before its first request";
    auto first = ask(c, "/a");
    ASSERT_TRUE(first) << "a parked new connection was dropped";
    EXPECT_EQ(first->body, "done /a");

    ASSERT_EQ(parkedSoon(), 1u) << "not parked after its first answer";
    auto second = ask(c, "/b");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "done /b");

    ASSERT_EQ(parkedSoon(), 1u) << "not parked again when idle after its second answer";
    ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\nHost: x\r\n\r\nGET /d HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (const char* body : {"done /c", "done /d"}) {
        auto answer = c.read();
        ASSERT_TRUE(answer) << body;
        EXPECT_EQ(answer->body, body);
    }

    ASSERT_EQ(parkedSoon(), 1u) << "not parked again after pipelined requests";
    EXPECT_EQ(http::openConnections(*server), 1u);
    shutdown();
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(http::openConnections(*server), 0u);
    EXPECT_EQ(http::parkedConnections(*server), 0u);
    server = nullptr;
}

// A server on loops of its own, each run by a thread, as the service runs
// one per core; shut down when the test is done with it.
struct Running {
    Running(std::size_t count, const std::string& address, http::HandlerFunc handler, http::Options options = {}) {
        std::vector<asio::io_context*> all;
        for (std::size_t i = 0; i < count; ++i) {
            loops.push_back(std::make_unique<asio::io_context>(1));
            guards.push_back(asio::make_work_guard(*loops.back()));
            all.push_back(loops.back().get());
        }
        auto listened = http::Listen(all, address, options);
        if (!listened) throw std::runtime_error(listened.error());
        server = *listened;
        http::Serve(server, std::move(handler));
        for (auto& loop : loops) threads.emplace_back([&io = *loop] { io.run(); });
    }
    ~Running() {
        shutdown();
        guards.clear();
        threads.clear();
    }
    void shutdown() {
        if (!stopped) asio::co_spawn(*loops.front(), http::Shutdown(server, 10s), asio::use_future).get();
        stopped = true;
    }
    int port() const { return http::boundPort(*server); }

    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::shared_ptr<http::Server> server;
    std::vector<std::jthread> threads;
    bool stopped = false;
};

TEST(Loops, ConnectionsAreDealtToEveryLoopAndTheShutdownReachesThemAll) {
    Running running(2, "127.0.0.1:0", [](const http::Request& r, http::Response& w) -> net::Task<void> {
        std::ostringstream thread;
        thread << std::this_thread::get_id();
        w.body = r.path + " on " + thread.str();
        co_return;
    });

    std::vector<std::unique_ptr<RawConnection>> conns;
    std::set<std::string> threads;
    for (int i = 0; i < 4; ++i) {
        conns.push_back(std::make_unique<RawConnection>(running.port()));
        // Two requests at once: pipelined answers come back in order.
        std::string path = "/c" + std::to_string(i);
        ASSERT_TRUE(conns.back()->send("GET " + path + "a HTTP/1.1\r\nHost: x\r\n\r\nGET " + path +
                                       "b HTTP/1.1\r\nHost: x\r\n\r\n"));
        for (const char* suffix : {"a", "b"}) {
            auto answer = conns.back()->read();
            ASSERT_TRUE(answer);
            ASSERT_TRUE(answer->body.starts_with(path + suffix + " on ")) << answer->body;
            threads.insert(answer->body.substr(answer->body.find(" on ")));
        }
    }
    EXPECT_EQ(threads.size(), 2u) << "every connection was served by one loop";

    running.shutdown();
    for (auto& c : conns) EXPECT_TRUE(c->closedByPeer());
    EXPECT_EQ(http::openConnections(*running.server), 0u);
}

// A handler that throws loses its connection, not the server, and the log
// names the client as "ip:port" even on the dual-stack listener. What the
// failure's text took from the client shows its control bytes escaped.
TEST(Panic, IsLoggedWithTheClientAndClosesOnlyItsConnection) {
    Running running(1, ":0", [](const http::Request& r, http::Response& w) -> net::Task<void> {
        if (r.path.starts_with("/boom")) throw std::runtime_error("boom at " + r.path);
        w.body = "fine";
        co_return;
    });

    ::testing::internal::CaptureStderr();
    RawConnection thrown(running.port());
    ASSERT_TRUE(thrown.send("GET /boom%1b%5b2J%0d%0a2024/01/01%2000:00:00%20forged HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(thrown.read());
    auto other = testsupport::request(running.port(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, "fine");
    EXPECT_NE(log.find(" http: panic serving 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(": boom at /boom\\x1b[2J\\x0d\\x0a2024/01/01 00:00:00 forged\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

// An answer larger than the socket takes at once is sent in full as the
// client reads it.
TEST(Answers, LargerThanTheSocketTakesAtOnceArriveWhole) {
    const std::string big(8 << 20, 'x');
    Running running(1, "127.0.0.1:0", [&big](const http::Request&, http::Response& w) -> net::Task<void> {
        w.body = big;
        co_return;
    });

    RawConnection c(running.port());
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the server fills the socket and waits
    for (int i = 0; i < 2; ++i) {
        auto answer = c.read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body.size(), big.size());
        EXPECT_TRUE(answer->body == big);
    }
}

// A client that takes no byte of its answer loses its connection once the
// write time-out has passed, whatever the socket buffers hold.
TEST(Answers, NotTakenWithinTheWriteTimeOutCloseTheConnection) {
    const std::string big(32 << 20, 'x');
    Running running(1, "127.0.0.1:0",
                    [&big](const http::Request&, http::Response& w) -> net::Task<void> {
                        w.body = big;
                        co_return;
                    },
                    {.writeTimeout = 1s});

    RawConnection c(running.port());
    ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Bounded far past the time-out: under ThreadSanitizer on a busy
    // machine, writing what the client leaves in the socket takes seconds.
    for (int i = 0; i < 6000 && http::openConnections(*running.server) == 0; ++i) std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 6000 && http::openConnections(*running.server) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(http::openConnections(*running.server), 0u) << "the server still waits for the client";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "closed before the time-out";
}

}  // namespace
