// The database behind PgBouncer in transaction mode, which passes the
// statements of several client connections over one server connection.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "internal/models/student.hpp"
#include "orm/db.hpp"
#include "support/pg.hpp"
#include "support/pgbouncer.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

using testsupport::run;

// Lookups and inserts at once from several connections of one pool, which
// PgBouncer passes over a single server connection: the failures.
std::vector<std::string> concurrentWork(const std::string& dsn, orm::Statements form) {
    boost::asio::io_context io;
    auto opened = [&] {
        testsupport::StdoutCapture quiet;
        return run(io, orm::Open(dsn, {.maxIdleConns = 4, .statements = form}));
    }();
    if (!opened) return {"open: " + opened.error().text};
    std::shared_ptr<orm::DB> orm = *opened;
    std::vector<std::string> failures;
    constexpr int kRounds = 3, kAtOnce = 4;
    std::vector<models::Student> students(kRounds * kAtOnce * 2);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kAtOnce; ++i) {
            int n = round * kAtOnce + i;
            models::Student& fresh = students[2 * n];
            fresh.ID = "s" + std::to_string(n);
            fresh.QELEmail = fresh.ID + "@qel.edu";
            auto note = [&](std::exception_ptr, orm::Result r) {
                if (!r && !r.error().is(orm::ErrRecordNotFound)) failures.push_back(r.error().text);
            };
            boost::asio::co_spawn(io, orm->Create(fresh), note);
            boost::asio::co_spawn(io, orm->Where("qel_email = ?", "nobody@qel.edu").First(students[2 * n + 1]), note);
        }
        testsupport::StdoutCapture quiet;
        io.restart();
        io.run();
    }
    return failures;
}

TEST(PgBouncerTransactionMode, UnnamedStatementsShareServerConnections) {
    pgtest::Database db;
    pgtest::PgBouncer bouncer(db.server(), 1);
    pgtest::Server through = bouncer.server();
    through.dbname = db.server().dbname;

    // Named statements collide on the shared server connection: what the
    // unnamed form is for.
    auto named = concurrentWork(pgtest::dsn(through), orm::Statements::Named);
    ASSERT_FALSE(named.empty());
    for (const std::string& f : named) {
        EXPECT_TRUE(f.ends_with("(SQLSTATE 42P05)") || f.ends_with("(SQLSTATE 26000)")) << f;
    }

    db.exec("DELETE FROM students");
    auto unnamed = concurrentWork(pgtest::dsn(through), orm::Statements::Unnamed);
    EXPECT_TRUE(unnamed.empty()) << unnamed.front();
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM students"), "12");
}

}  // namespace
