/*
 * Checks three text helpers of the database layer, with no server needed: one turns a failed
 * connection's message into a one-line cause, one cuts a message to its first line, and one tells
 * from severity and SQLSTATE whether the session is over. Each test is a table of inputs and
 * expected answers with one loop that runs the helper on each row, so a new case is a new row. The
 * rows share no state. The loops use EXPECT, so a wrong row prints its input and the rows after it
 * still run.
 */
#include "orm/pg_errors.hpp"

#include <gtest/gtest.h>

namespace {

using orm::Stage;

// libpq's messages for failed connections, as it writes them with verbose
// errors, and the cause each attempt's line shows.
TEST(PgErrors, ConnectionFailureCauses) {
    // The cause drops "connection to server ... failed: " and keeps the first line of what
    // follows. With a code, "FATAL:  28P01: password ..." becomes "server error: FATAL: password
    // ... (SQLSTATE 28P01)": the code moves to the end and one space is left after the severity.
    // Without one, the text stays as it is, both spaces included.
    const struct {
        const char* message;
        // Chooses the prefix only where the message carries no SQLSTATE: "dial error", "connection
        // error" or "invalid settings". A code outranks it, as the 53300 row shows: passed as
        // Dialling, it still gives "server error".
        Stage stage;
        const char* cause;
    } cases[] = {
        {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
         "host and accepting TCP/IP connections?\n",
         Stage::Dialling, "dial error: Connection refused"},
        {"connection to server on socket \"/tmp/.s.PGSQL.5999\" failed: No such file or directory\n\tIs the server "
         "running locally and accepting connections on that socket?\n",
         Stage::Dialling, "dial error: No such file or directory"},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed for "
         "user \"postgres\"\nLOCATION:  auth_failed, auth.c:334\n",
         Stage::Connected,
         "server error: FATAL: password authentication failed for user \"postgres\" (SQLSTATE 28P01)"},
        {"connection to server at \"::1\", port 5432 failed: FATAL:  3D000: database \"nope\" does not exist\n"
         "LOCATION:  InitPostgres, postinit.c:941\n",
         Stage::Connected, "server error: FATAL: database \"nope\" does not exist (SQLSTATE 3D000)"},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  57P03: the database system is starting "
         "up\nLOCATION:  ProcessStartupPacket, postmaster.c:2402\n",
         Stage::Connected, "server error: FATAL: the database system is starting up (SQLSTATE 57P03)"},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  53300: sorry, too many clients already\n",
         Stage::Dialling, "server error: FATAL: sorry, too many clients already (SQLSTATE 53300)"},
        // Without a code the severity is not told from libpq's own words.
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed\n",
         Stage::Connected, "connection error: FATAL:  password authentication failed"},
        {"connection to server at \"127.0.0.1\", port 5432 failed: fe_sendauth: no password supplied\n",
         Stage::Connected, "connection error: fe_sendauth: no password supplied"},
        {"connection to server at \"127.0.0.1\", port 5433 failed: session is read-only\n", Stage::Connected,
         "connection error: session is read-only"},
        {"connection to server at \"127.0.0.1\", port 5433 failed: server is in hot standby mode\n", Stage::Connected,
         "connection error: server is in hot standby mode"},
        {"connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but SSL was "
         "required\n",
         Stage::Connected, "connection error: server does not support SSL, but SSL was required"},
        {"connection to server at \"127.0.0.1\", port 5432 failed: server closed the connection unexpectedly\n\tThis "
         "probably means the server terminated abnormally\n\tbefore or while processing the request.\n",
         Stage::Connected, "connection error: server closed the connection unexpectedly"},
        {"invalid sslmode value: \"sometimes\"\n", Stage::Setup,
         "invalid settings: invalid sslmode value: \"sometimes\""},
        {"invalid integer value \"x\" for connection option \"port\"\n", Stage::Setup,
         "invalid settings: invalid integer value \"x\" for connection option \"port\""},
        {"", Stage::Connected, "connection error: "},
    };
    // The last row passes an empty message: the prefix must come back with nothing after it.
    for (const auto& c : cases) EXPECT_EQ(orm::connectCause(c.message, c.stage), c.cause) << c.message;
}

TEST(PgErrors, FirstLine) {
    // The cut is at the first newline, and blanks before it go too: "Broken pipe \r\n" loses the
    // space and the carriage return as well. Text without a newline comes back whole.
    const struct {
        const char* message;
        const char* line;
    } cases[] = {
        {"server closed the connection unexpectedly\n\tThis probably means",
         "server closed the connection unexpectedly"},
        {"no connection to the server\n", "no connection to the server"},
        {"could not send data to server: Broken pipe \r\n", "could not send data to server: Broken pipe"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(orm::firstLine(c.message), c.line) << c.message;
}

// What the server sends an idle connection before it closes it, by its
// untranslated severity and SQLSTATE.
TEST(PgErrors, EndsSession) {
    // FATAL and PANIC end the session by severity alone, even with no code. Otherwise the code can
    // decide: 57P02 ends it although it comes as a WARNING, while 01000 at the same severity does
    // not.
    const struct {
        // Null here and in sqlstate stands for a field the message did not carry; the helper must
        // accept null for either or both.
        const char* severity;
        const char* sqlstate;
        bool ends;
    } cases[] = {
        {"FATAL", "57P01", true},     // administrator command, shutdown
        {"FATAL", "25P03", true},     // idle-in-transaction time-out
        {"PANIC", nullptr, true},     // the server stops at once
        {"WARNING", "57P02", true},   // another server process crashed
        {nullptr, "57P01", true},     // a code without a severity
        {"ERROR", "57014", false},    // a statement cancelled: the session goes on
        {"WARNING", "01000", false},  // a plain warning
        {"NOTICE", "00000", false},   // a notice
        {"fatal", nullptr, false},    // severities come untranslated, in capitals
        {nullptr, nullptr, false},    // neither field
    };
    for (const auto& c : cases) {
        // A missing field is shown as "(none)", so a failing row can still be recognised by its
        // pair.
        EXPECT_EQ(orm::endsSession(c.severity, c.sqlstate), c.ends)
            << (c.severity ? c.severity : "(none)") << " " << (c.sqlstate ? c.sqlstate : "(none)");
    }
}

}  // namespace
