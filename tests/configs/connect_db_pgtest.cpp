// Opening the database from the settings: ConnectDB's lines, passwords,
// and what the server binary prints about its database at start-up.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "configs/connectDB.hpp"
#include "support/connect_db.hpp"
#include "support/orm_log.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

using testsupport::configFor;
using testsupport::run;

// The capture starts before the connection is made, because the success line is printed while
// ConnectDB runs. The whole output is compared, so one extra log line would fail the test.
TEST(ConnectDB, PrintsSuccessAndGivesTheHandle) {
    pgtest::Database db;
    boost::asio::io_context io;
    testsupport::StdoutCapture out;
    auto handle = run(io, configs::ConnectDB(configFor(db.server())));
    ASSERT_TRUE(handle) << handle.error().text;
    EXPECT_NE(*handle, nullptr);
    EXPECT_EQ(out.text(), "Successfully connected to the database\n");
}

TEST(ConnectDB, PasswordReachesTheServerWhole) {
    pgtest::Database db;
    // A role belongs to the whole PostgreSQL cluster, not to one database, so its name must not
    // clash with that of another test, and it has to be dropped by hand at the end.
    const std::string role = pgtest::uniqueName("role_");
    const std::string password = "pa ss'wo\\rd";
    db.exec("CREATE ROLE " + role + " LOGIN PASSWORD " + pgtest::literal(password));
    // The real password is pa ss'wo\rd. The second row is what would arrive if the backslash were
    // lost, the third what would arrive if the quote ended the value. Both must be refused, which
    // also shows that the server does check passwords for this role.
    struct {
        std::string given;
        bool connects;
    } cases[] = {{password, true}, {"pa ss'word", false}, {"pa ss", false}};
    for (const auto& c : cases) {
        pgtest::Server s = db.server();
        s.user = role;
        s.password = c.given;
        boost::asio::io_context io;
        testsupport::StdoutCapture quiet;
        auto handle = run(io, configs::ConnectDB(configFor(s)));
        EXPECT_EQ(handle.has_value(), c.connects) << c.given;
        // SQLSTATE 28P01 is PostgreSQL's invalid_password, so a failure for another reason, such
        // as an unreachable host, does not pass as a refusal.
        if (!handle) {
            EXPECT_NE(handle.error().text.find("(SQLSTATE 28P01)"), std::string::npos) << handle.error().text;
        }
    }
    db.exec("DROP ROLE " + role);
}

TEST(ConnectDB, RefusedPasswordPrintsTheLogEntryThenTheLine) {
    pgtest::Database db;
    pgtest::Server s = db.server();
    s.password = "not-the-Secret-4711";
    boost::asio::io_context io;
    testsupport::StdoutCapture out;
    auto handle = run(io, configs::ConnectDB(configFor(s)));
    ASSERT_FALSE(handle);
    const std::string text = testsupport::passwordRefused(s);
    EXPECT_EQ(handle.error().text, text);
    const std::string printed = out.text();
    EXPECT_EQ(testsupport::masked(printed), testsupport::connectFailurePrinted(text));
    // Searches the raw output, not the masked one, so that masking cannot hide a printed password.
    EXPECT_EQ(printed.find(s.password), std::string::npos);
}

TEST(StartUp, ReportsTheDatabase) {
    pgtest::Database db;
    const pgtest::Server& s = db.server();
    // Built from the settings with the right password but expected for the wrong one, so this text
    // must not depend on the password.
    const std::string refused = testsupport::passwordRefused(s);
    // On a refusal, start-up prints what ConnectDB prints by itself and then the error text once
    // more.
    const struct {
        std::string password;
        std::string out;
    } cases[] = {
        {s.password, "Loading config vars....\nSuccessfully connected to the database\n"},
        {"Wrong-Secret-4711", "Loading config vars....\n" + testsupport::connectFailurePrinted(refused) + refused},
    };
    for (const auto& c : cases) {
        testsupport::ServerProcess server({{"DB_HOST", s.host},
                                           {"DB_PORT", s.port},
                                           {"DB_USER", s.user},
                                           {"DB_PASSWORD", c.password},
                                           {"DB_NAME", s.dbname}});
        // Serving starts after the database step, failed or not.
        EXPECT_EQ(testsupport::masked(testsupport::withoutSlowStatements(server.out())), c.out);
        // Needs a non-empty password in each case: find("") returns 0, not npos, and would fail
        // here.
        EXPECT_EQ(server.out().find(c.password), std::string::npos);
    }
}

}  // namespace
