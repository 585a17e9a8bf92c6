// What the server binary prints at start-up about its database.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/stdout_capture.hpp"

namespace {

// Stamps differ from run to run, so they must go before an exact comparison: "2024/03/05 06:07:08"
// turns into the fixed marker. The pattern includes the leading line break and the trailing blank,
// so a date elsewhere in a line is left alone.
std::string masked(const std::string& log) {
    static const std::regex stamp("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    return std::regex_replace(log, stamp, "\r\n<stamp> ");
}

// Counts lines from 1 up to the first that contains the call, so the expected place follows the
// source when lines are added above it. If the call is not found, the text returned says so and
// shows up in the failed comparison.
std::string openCallSite() {
    const std::string file = SOURCE_DIR "/configs/connectDB.cpp";
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find("orm::Open(") != std::string::npos) return file + ":" + std::to_string(n);
    }
    return "orm::Open not found in " + file;
}

TEST(StartUp, ReportsTheDatabase) {
    pgtest::Database db;
    const pgtest::Server& s = db.server();
    // The wrong-password case expects this text three times: in the log entry, in the line after
    // it, and once more at the end without a newline.
    const std::string refused =
        "failed to connect to `user=" + s.user + " database=" + s.dbname + "`: " + s.host + ":" + s.port + " (" +
        s.host + "): server error: FATAL: password authentication failed for user \"" + s.user + "\" (SQLSTATE 28P01)";
    const struct {
        std::string password;
        std::string out;
    } cases[] = {
        {s.password, "Loading config vars....\nSuccessfully connected to the database\n"},
        {"Wrong-Secret-4711", "Loading config vars....\n\r\n<stamp> \x1b[35m" + openCallSite() +
                                  "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error " +
                                  refused + "\nFailed to connect to database: " + refused + "\n" + refused},
    };
    for (const auto& c : cases) {
        testsupport::ServerProcess server({{"DB_HOST", s.host},
                                           {"DB_PORT", s.port},
                                           {"DB_USER", s.user},
                                           {"DB_PASSWORD", c.password},
                                           {"DB_NAME", s.dbname}});
        // Serving starts after the database step, failed or not.
        EXPECT_EQ(masked(testsupport::withoutSlowStatements(server.out())), c.out);
        // Searches the raw output, before any masking or filtering, so a password printed anywhere
        // fails the test.
        EXPECT_EQ(server.out().find(c.password), std::string::npos);
    }
}

}  // namespace
