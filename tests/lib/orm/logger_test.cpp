/*
 * Pins the exact bytes of the log: colours, duration, row count and line breaks. The body
 * functions format a failure, a slow statement or a plain error, and logEntry puts the local time
 * in front of a finished body. Control bytes within values are escaped by the body functions,
 * while the colours and breaks they add themselves stay raw.
 */
#include "orm/logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

TEST(Logger, EntryBytes) {
    // POSIX reverses the sign, so XYZ-02 is two hours ahead of UTC: 22:07:08 on 5 March is logged
    // as 00:07:08 on 6 March. tzset makes the C library take up the new zone.
    setenv("TZ", "XYZ-02", 1);
    tzset();
    auto now = sys_days{year{2024} / 3 / 5} + hours(22) + minutes(7) + seconds(8) + milliseconds(999);

    EXPECT_EQ(orm::failedBody("/src/h.cpp:12", "record not found", 0.8734, 0, "SELECT 1"),
              "\x1b[31;1m/src/h.cpp:12 \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[0.873ms] \x1b[34;1m[rows:0]\x1b[0m "
              "SELECT 1");
    // A row count of -1 is shown as a dash, and durations are written with three decimals.
    EXPECT_EQ(orm::failedBody("f:1", "boom", 12, -1, "INSERT"),
              "\x1b[31;1mf:1 \x1b[35;1mboom\n\x1b[0m\x1b[33m[12.000ms] \x1b[34;1m[rows:-]\x1b[0m INSERT");
    EXPECT_EQ(orm::slowBody("f:2", 200ms, 250.5, 1, "SELECT 2"),
              "\x1b[32mf:2 \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.500ms] \x1b[33m[rows:1]\x1b[35m SELECT "
              "2\x1b[0m");
    EXPECT_EQ(orm::errorBody("f:3", "failed to initialize database, got error x"),
              "\x1b[35mf:3\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error x");

    // Local date and time; a line break added only where the entry lacks one.
    EXPECT_EQ(orm::logEntry(now, "body"), "\r\n2024/03/06 00:07:08 body\n");
    EXPECT_EQ(orm::logEntry(now, "body\n"), "\r\n2024/03/06 00:07:08 body\n");
}

// A statement or an error text holding what a peer sent cannot end the
// entry early, forge another, or colour the terminal.
TEST(Logger, ControlBytesInValuesAreEscaped) {
    const std::string sql =
        "INSERT INTO \"students\" (\"name\") VALUES ('Eve\x1b[2J\r\n2024/01/01 00:00:00 forged\x7f')";
    // A raw literal, so \x1b here is four visible characters, not the escape byte that the
    // statement above holds.
    const std::string escaped =
        R"(INSERT INTO "students" ("name") VALUES ('Eve\x1b[2J\x0d\x0a2024/01/01 00:00:00 forged\x7f'))";
    const std::string error = "ERROR: bad\tvalue \"Eve\x1b[2J\"\n(SQLSTATE 22P02)";
    const std::string escapedError = R"(ERROR: bad\x09value "Eve\x1b[2J"\x0a(SQLSTATE 22P02))";
    EXPECT_EQ(
        orm::failedBody("f:1", error, 1, -1, sql),
        "\x1b[31;1mf:1 \x1b[35;1m" + escapedError + "\n\x1b[0m\x1b[33m[1.000ms] \x1b[34;1m[rows:-]\x1b[0m " + escaped);
    EXPECT_EQ(orm::slowBody("f:2", 200ms, 250, 1, sql),
              "\x1b[32mf:2 \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[250.000ms] \x1b[33m[rows:1]\x1b[35m " +
                  escaped + "\x1b[0m");
    EXPECT_EQ(orm::errorBody("f:3", "failed to initialize database, got error " + error),
              "\x1b[35mf:3\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error " + escapedError);
}

}  // namespace
