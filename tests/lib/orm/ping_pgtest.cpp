// Ping and the pool's gauges against the real server, and a cancelled
// open against a server that never answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <thread>

#include "orm/db.hpp"
#include "orm/dsn.hpp"
#include "orm/pool.hpp"
#include "support/pg.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::run;

std::string pool(const orm::DB& db) {
    orm::PoolStats s = db.Stats();
    return std::to_string(s.open) + " open, " + std::to_string(s.idle) + " idle";
}

TEST(Ping, AnswersAndThePoolCountsItsConnections) {
    pgtest::Database db;
    asio::io_context io;
    testsupport::StdoutCapture quiet;
    auto opened = run(io, orm::Open(db.dsn()));
    ASSERT_TRUE(opened) << opened.error().text;
    const orm::DB& handle = **opened;
    EXPECT_EQ(pool(handle), "1 open, 1 idle");  // the check connection, kept

    // Two at once need a second connection, unless the first answer was
    // there as soon as it was sent; whatever was opened is kept.
    std::vector<orm::Result> pinged(2);
    for (auto& p : pinged) asio::co_spawn(io, handle.Ping(), [&p](std::exception_ptr, orm::Result r) { p = r; });
    io.restart();
    io.run();
    for (const auto& p : pinged) EXPECT_TRUE(p) << p.error().text;
    const std::string counted = pool(handle);
    EXPECT_TRUE(counted == "2 open, 2 idle" || counted == "1 open, 1 idle") << counted;

    // Connections the server ended are closed, and no longer counted.
    const std::string others = " FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    db.exec("SELECT pg_terminate_backend(pid)" + others);
    std::string left;
    for (int i = 0; i < 100 && left != "0"; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        left = db.queryValue("SELECT count(*)" + others);
    }
    ASSERT_EQ(left, "0");
    auto again = run(io, handle.Ping());
    EXPECT_TRUE(again) << again.error().text;
    EXPECT_EQ(pool(handle), "1 open, 1 idle");
}

// At the bound, a statement of one loop finds no idle connection just as
// another loop's statement gives its connection back: it must take that
// connection rather than wait for another to come back. Rounds of two
// statements at once, the second started a little later each round, so
// that its look at the pool sweeps across the moment the first one ends.
TEST(Ping, AStatementAtTheBoundTakesTheConnectionGivenBackAsItLooked) {
    pgtest::Database db;
    asio::io_context first, second;
    auto opened = [&] {
        testsupport::StdoutCapture quiet;
        return run(first, orm::Open(db.dsn(), {.maxIdleConns = 1, .maxOpenConns = 1}));
    }();
    ASSERT_TRUE(opened) << opened.error().text;
    const orm::DB& handle = **opened;

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(run(first, handle.Ping()));
    const auto onePing = (std::chrono::steady_clock::now() - started) / 20;

    constexpr int kRounds = 4000, kSteps = 400;
    std::barrier together(2);
    std::atomic<int> stuck{-1};
    // On a slow machine, fewer rounds: they stop after ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::atomic<bool> over{false};
    // A statement left waiting is given up after two seconds; the other
    // side waits for that at the end of the round, and both stop.
    auto rounds = [&](asio::io_context& io, bool later) {
        for (int round = 0; round < kRounds; ++round) {
            together.arrive_and_wait();
            const auto until = std::chrono::steady_clock::now() + (later ? onePing * (round % kSteps) / kSteps : 0ns);
            while (std::chrono::steady_clock::now() < until) {
            }
            try {
                if (!run(io, handle.Ping(), 2s)) stuck = round;
            } catch (const std::runtime_error&) {
                stuck = round;
            }
            if (std::chrono::steady_clock::now() > deadline) over = true;
            together.arrive_and_wait();
            // Read here, where both sides have written theirs for this round
            // and neither has begun the next, so that both stop together.
            if (stuck >= 0 || over) return;
        }
    };
    std::thread other(rounds, std::ref(second), false);
    rounds(first, true);
    other.join();
    EXPECT_EQ(stuck, -1) << "a statement failed, or waited while the connection idled, in round " << stuck;
}

// The moment the rounds above look for, made certain: the connection is
// given back just after the statement found none idle, before it decides
// to wait.
TEST(Ping, AStatementAtTheBoundTakesAConnectionGivenBackJustAfterItFoundNoneIdle) {
    pgtest::Database db;
    auto settings = orm::parseDsn(db.dsn());
    ASSERT_TRUE(settings) << settings.error().text;
    asio::io_context io;
    orm::Pool pool(std::move(*settings), 1, 1);
    std::optional<orm::Pool::Lease> held, second;
    auto acquireInto = [&pool](std::optional<orm::Pool::Lease>& lease) -> net::Task<orm::Result> {
        auto acquired = co_await pool.acquire();
        if (!acquired) co_return std::unexpected(std::move(acquired.error()));
        lease.emplace(std::move(*acquired));
        co_return orm::Result{};
    };
    auto first = run(io, acquireInto(held));
    ASSERT_TRUE(first) << first.error().text;
    pool.afterFindingNoIdle([&] { held.reset(); });
    try {
        auto taken = run(io, acquireInto(second), 5s);
        EXPECT_TRUE(taken) << taken.error().text;
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "the statement waited while the connection idled";
    }
    EXPECT_EQ(pool.openCount(), 1u);
}

// At the bound, a connection that the server ended under its statement
// passes its slot to the statement waiting for one, which opens a
// connection in it.
TEST(Ping, AStatementWaitingAtTheBoundGetsTheSlotOfAConnectionTheServerEnded) {
    pgtest::Database db;
    asio::io_context io;
    auto opened = [&] {
        testsupport::StdoutCapture quiet;
        return run(io, orm::Open(db.dsn(), {.maxIdleConns = 1, .maxOpenConns = 1}));
    }();
    ASSERT_TRUE(opened) << opened.error().text;
    const orm::DB& handle = **opened;

    const std::string sleeping =
        " FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND state = 'active' AND pid <> pg_backend_pid()";
    std::optional<std::expected<std::int64_t, orm::Error>> slept;
    std::optional<orm::Result> pinged;
    bool seenSleeping = false, queued = false;
    {
        testsupport::StdoutCapture quiet;  // the ended statement's log entry
        const auto runFor10ms = [&io] {
            io.restart();
            io.run_for(10ms);
        };
        asio::co_spawn(io, handle.Raw("SELECT pg_sleep(60)").Exec(),
                       [&](std::exception_ptr, std::expected<std::int64_t, orm::Error> r) { slept = std::move(r); });
        for (int i = 0; i < 1000 && !seenSleeping; ++i) {
            runFor10ms();
            seenSleeping = db.queryValue("SELECT count(*)" + sleeping) == "1";
        }
        // Queued at the bound once the loop has run what is ready.
        asio::co_spawn(io, handle.Ping(), [&](std::exception_ptr, orm::Result r) { pinged = std::move(r); });
        io.restart();
        io.poll();
        queued = !pinged;
        db.exec("SELECT pg_terminate_backend(pid)" + sleeping);
        for (int i = 0; i < 1000 && !(slept && pinged); ++i) runFor10ms();
    }
    ASSERT_TRUE(seenSleeping);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(slept) << "the ended statement never returned";
    EXPECT_FALSE(*slept);
    ASSERT_TRUE(pinged) << "the statement waiting at the bound got no connection";
    EXPECT_TRUE(*pinged) << pinged->error().text;
    EXPECT_EQ(pool(handle), "1 open, 1 idle");
}

// Cancellation reaches the database layer as error values.
template <class T>
net::Task<T> quietly(net::Task<T> task) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(task);
}

// Each loop of the service runs its own io_context; an idle connection
// opened on one is taken by a statement of another.
TEST(Ping, AnIdleConnectionMovesToTheLoopThatTakesIt) {
    pgtest::Database db;
    asio::io_context first, second;
    testsupport::StdoutCapture quiet;
    auto opened = run(first, orm::Open(db.dsn()));
    ASSERT_TRUE(opened) << opened.error().text;
    const orm::DB& handle = **opened;
    // Only the loop given runs: a connection still watched by the other
    // would never see its answer.
    for (asio::io_context* io : {&second, &second, &first, &second}) {
        auto pinged = run(*io, handle.Ping());
        EXPECT_TRUE(pinged) << pinged.error().text;
    }
    EXPECT_EQ(pool(handle), "1 open, 1 idle");
}

TEST(Ping, ACancelledOpenTriesNoFurtherAddress) {
    // A listener that never accepts: connections complete in its backlog
    // and never hear from a server.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const std::string dsn = "host=127.0.0.1,127.0.0.1 port=" + port + "," + port + " user=u dbname=d sslmode=disable";

    asio::io_context io;
    bool timedOut = false, done = false;
    testsupport::StdoutCapture quiet;
    asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
            auto first = co_await (quietly(orm::Open(dsn)) || timer.async_wait(net::use));
            timedOut = first.index() == 1;
        },
        [&](std::exception_ptr) { done = true; });
    io.run_for(20s);
    ASSERT_TRUE(done) << "the cancelled open went on to the next address";
    EXPECT_TRUE(timedOut);

    int reached = 0;
    for (int fd; reached < 8 && (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++reached) ::close(fd);
    EXPECT_EQ(reached, 1);
    ::close(listener);
}

}  // namespace
