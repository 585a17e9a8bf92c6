// Opening the database: connection failures and their texts, the connect
// time-out, and the pool across a server restart.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "escape/escape.hpp"
#include "internal/models/student.hpp"
#include "orm/db.hpp"
#include "support/pg.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

using testsupport::run;

// A loopback port nothing listens on: one the test server's cluster
// cannot hold, since it holds only its own.
std::string closedPort() {
    return "1";
}

TEST(Open, ConnectionFailureTexts) {
    // The rows cover one address, two hosts sharing a single port, three ports for two hosts, and
    // a bad sslmode. Causes from several addresses go on lines of their own, each after a tab,
    // while a single cause stays on the first line. A wrong count of ports is found before
    // dialling, so that text names the hosts as given and no port.
    const std::string port = closedPort();
    struct {
        std::string dsn;
        std::string text;
    } cases[] = {
        {"host=127.0.0.1 port=" + port + " user=u dbname=d password=Secret",
         "failed to connect to `user=u database=d`: 127.0.0.1:" + port +
             " (127.0.0.1): dial error: Connection refused"},
        {"host=127.0.0.1,127.0.0.2 port=" + port + " user=u dbname=d password=Secret",
         "failed to connect to `user=u database=d`:\n\t127.0.0.1:" + port +
             " (127.0.0.1): dial error: Connection "
             "refused\n\t127.0.0.2:" +
             port + " (127.0.0.2): dial error: Connection refused"},
        {"host=127.0.0.1,localhost port=" + port + "," + port + ",5432 user=u dbname=d password=Secret",
         "failed to connect to `user=u database=d`: 127.0.0.1,localhost (127.0.0.1,localhost): invalid settings: "
         "could not match 3 port numbers to 2 hosts"},
        {"host=localhost port=" + port + " user='' dbname=d sslmode=sometimes password=Secret",
         "failed to connect to `user= database=d`: 127.0.0.1:" + port +
             " (localhost): invalid settings: invalid sslmode value: \"sometimes\""},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        // The capture sits in an optional so that it can be ended before the checks; otherwise
        // gtest's own failure messages would land in it.
        std::optional<testsupport::StdoutCapture> out(std::in_place);
        auto opened = run(io, orm::Open(c.dsn));
        // The text has to be copied out before the reset destroys the capture.
        std::string printed = out->text();
        out.reset();
        ASSERT_FALSE(opened) << c.dsn;
        EXPECT_EQ(opened.error().text, c.text);
        // The log entry is one line: the causes' line breaks and tabs show escaped.
        EXPECT_NE(printed.find("failed to initialize database, got error " + escape::controls(c.text) + "\n"),
                  std::string::npos)
            << printed;
        // Each connection string has the password "Secret" in it, so its absence from the output
        // shows that no part of the log repeats the string as given.
        EXPECT_EQ(printed.find("Secret"), std::string::npos);
    }
}

// A server that takes connections and never says a word: the kernel
// completes them from the backlog, which nobody accepts from.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the kernel pick a free one; getsockname below then tells
        // which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The chain stops at the first call that fails, so bind never sees a bad descriptor.
        // Listening is enough for clients to connect: the kernel finishes up to about 16 waiting
        // connections without accept.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("silent server: cannot listen");
        port_ = std::to_string(ntohs(addr.sin_port));
    }
    ~SilentServer() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by then perhaps one that belongs to
    // something else.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    const std::string& port() const { return port_; }

private:
    int fd_ = -1;
    std::string port_;
};

TEST(Open, EachAddressThatDoesNotAnswerGetsTheConnectTimeOut) {
    using Clock = std::chrono::steady_clock;
    // Two servers give two ports, so the error text shows which attempt each line belongs to.
    SilentServer first, second;
    pgtest::Database db;
    const pgtest::Server s = db.server();
    const orm::Options options{.connectTimeout = std::chrono::seconds(2)};
    const std::string silent = "127.0.0.1:" + first.port() + " (127.0.0.1): connection error: timeout expired";

    {
        boost::asio::io_context io;
        testsupport::StdoutCapture quiet;
        const auto start = Clock::now();
        auto opened = run(
            io, orm::Open("host=127.0.0.1,127.0.0.1 port=" + first.port() + "," + second.port() + " user=u dbname=d",
                          options));
        const auto took = Clock::now() - start;
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text, "failed to connect to `user=u database=d`:\n\t" + silent + "\n\t127.0.0.1:" +
                                           second.port() + " (127.0.0.1): connection error: timeout expired");
        // The time-out is per address and the addresses are tried in turn: 2 + 2 = 4 seconds at
        // least. A limit on the whole attempt would end after two. The upper bound is loose, to
        // leave room for a slow machine.
        EXPECT_GE(took, std::chrono::seconds(4)) << "two seconds for each address";
        EXPECT_LT(took, std::chrono::seconds(30));
    }
    {
        // The next address is tried once the silent one has had its time.
        boost::asio::io_context io;
        // The real server comes second in the list, so success needs the first attempt to be given
        // up and the next one made.
        auto opened = run(io, orm::Open("host=127.0.0.1," + s.host + " port=" + first.port() + "," + s.port +
                                            " user=" + s.user + " password=" + s.password + " dbname=" + s.dbname,
                                        options));
        ASSERT_TRUE(opened) << opened.error().text;
    }
    {
        // Keepalives for a dead peer are settings libpq takes.
        boost::asio::io_context io;
        auto opened = run(io, orm::Open(db.dsn(), {.deadPeerTimeout = std::chrono::seconds(30)}));
        ASSERT_TRUE(opened) << opened.error().text;
        EXPECT_TRUE(run(io, (*opened)->Ping()));
    }
}

TEST(Open, UnparsableStringIsNotLogged) {
    boost::asio::io_context io;
    testsupport::StdoutCapture out;
    // The quote is never closed, so the password runs to the end of the string, "junk" included.
    // All of it must be masked in the error, and nothing may be printed, because a string that
    // cannot be parsed cannot be logged without risking the password.
    auto opened = run(io, orm::Open("host=127.0.0.1 password='Secret junk"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text,
              "cannot parse `host=127.0.0.1 password=xxxxx`: failed to parse as keyword/value (unterminated quoted "
              "string in connection info string)");
    EXPECT_EQ(out.text(), "");
}

TEST(Pool, SurvivesAServerRestart) {
    // A restart cuts every connection to the server, so this test runs one of its own. It is
    // declared before the database, the context and the pool, and so is the last to be destroyed.
    pgtest::Cluster cluster;
    pgtest::Database db(cluster.server(), pgtest::Database::Schema::Students);
    boost::asio::io_context io;
    auto opened = run(io, orm::Open(db.dsn()));
    ASSERT_TRUE(opened) << opened.error().text;
    orm::DB& orm = **opened;

    // Two connections go idle, so both are found broken after the restart.
    models::Student a, b;
    a.ID = "a";
    a.QELEmail = "a@qel.edu";
    b.ID = "b";
    b.QELEmail = "b@qel.edu";
    // Both slots start as errors, so a coroutine that never finishes fails the check below instead
    // of looking like a success.
    std::vector<orm::Result> results(2, std::unexpected(orm::Error{"did not run"}));
    // Both inserts are queued before the context runs, so they overlap and need a connection each.
    // Run one after the other, they could share one, and only a single idle connection would meet
    // the restart.
    boost::asio::co_spawn(io, orm.Create(a), [&](std::exception_ptr, orm::Result r) { results[0] = std::move(r); });
    boost::asio::co_spawn(io, orm.Create(b), [&](std::exception_ptr, orm::Result r) { results[1] = std::move(r); });
    // The earlier run can leave the context stopped for want of work, and run() on a stopped
    // context returns at once without doing anything.
    io.restart();
    io.run();
    ASSERT_TRUE(results[0] && results[1]);
    // The count is asked through the test database and not through the pool, so it confirms that
    // both rows are stored before the server goes down.
    ASSERT_EQ(db.queryValue("SELECT count(*) FROM students"), "2");

    cluster.restart();

    models::Student found;
    // The lambda is called on the spot, and its closure lives until the end of this statement.
    // That covers the whole run, so the references it holds stay valid while the coroutine is
    // suspended.
    auto again = run(io, [&]() -> net::Task<orm::Result> {
        co_return co_await orm.Where("qel_email = ?", "b@qel.edu").First(found);
    }());
    // The very first query after the restart has to succeed: the pool deals with its dead
    // connections itself, and the caller need not try again.
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(found.ID, "b");
}

}  // namespace
