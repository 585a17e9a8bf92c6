/*
 * Checks the log line written for an authentication event, as text and as JSON, and the warnings
 * drawn from a list of database columns. The log tests pass one fixed instant with each event, so
 * that whole lines can be compared byte for byte; where the values are hostile, they check
 * properties of the line and parse the JSON back. The schema test compares complete lists of
 * warnings, so their order and wording count too. The tests share nothing but that constant
 * instant and can run in any order.
 */
#include "internal/handlers/authLog.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/handlers/schemaCheck.hpp"

namespace {

using namespace std::chrono_literals;

// sys_days counts in UTC, so the machine's time zone does not enter. Adding 42ms makes the result
// a time in milliseconds, and the expected ".042" shows that the fraction is padded to three
// digits.
const auto kAt = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + 18h + 5min + 9s + 42ms;

TEST(AuthLogLine, EveryOutcomeInBothFormats) {
    struct Case {
        // Members that a row does not name keep their defaults, and the expected lines leave them
        // out altogether: the revoke row has no status, the refused one no student_id. In text,
        // only the value with spaces is quoted; in JSON, status and sessions are bare numbers.
        handlers::AuthEvent e;
        // The first row's JSON uses the raw string delimiter j because "(X11)" followed by a quote
        // would end a plain raw string early.
        std::string text, json;
    } cases[] = {
        {{.event = "signin",
          .outcome = "registered",
          .status = 201,
          .studentId = "1001",
          .email = "ada@qel.edu",
          .client = "203.0.113.9",
          .userAgent = "Mozilla/5.0 (X11)"},
         "2026-12-17T18:05:09.042Z event=signin outcome=registered status=201 student_id=1001 email=ada@qel.edu "
         "client=203.0.113.9 user_agent=\"Mozilla/5.0 (X11)\"\n",
         R"({"time":"2026-12-17T18:05:09.042Z","event":"signin","outcome":"registered","status":201,)"
         R"j("student_id":"1001","email":"ada@qel.edu","client":"203.0.113.9","user_agent":"Mozilla/5.0 (X11)"})j"
         "\n"},
        {{.event = "signin", .outcome = "refused", .status = 401, .reason = "domain", .email = "eve@x.example"},
         "2026-12-17T18:05:09.042Z event=signin outcome=refused status=401 reason=domain email=eve@x.example\n",
         R"({"time":"2026-12-17T18:05:09.042Z","event":"signin","outcome":"refused","status":401,)"
         R"("reason":"domain","email":"eve@x.example"})"
         "\n"},
        {{.event = "revoke", .outcome = "ok", .email = "ada@qel.edu", .sessions = 3},
         "2026-12-17T18:05:09.042Z event=revoke outcome=ok sessions=3 email=ada@qel.edu\n",
         R"({"time":"2026-12-17T18:05:09.042Z","event":"revoke","outcome":"ok","sessions":3,"email":"ada@qel.edu"})"
         "\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handlers::authLogLine(c.e, handlers::AuthLogFormat::Text, kAt), c.text);
        EXPECT_EQ(handlers::authLogLine(c.e, handlers::AuthLogFormat::Json, kAt), c.json);
    }
}

// A name, an address or a User-Agent can hold anything: neither format
// lets it end the line, forge a field or break the JSON.
TEST(AuthLogLine, HostileValuesStayInTheirField) {
    // One value holds a quote, a backslash, a CR LF with what looks like a second log line after
    // it, an escape character, and bytes that are not valid UTF-8: 0xff, and 0xc3 followed by "(".
    const std::string hostile = "Eve\" status=200 \\ \r\n2026-01-01T00:00:00.000Z event=signin \x1b[31m\xff\xc3(";
    const handlers::AuthEvent e{.event = "signin",
                                .outcome = "refused",
                                .status = 401,
                                .reason = "unverified",
                                .email = hostile,
                                .userAgent = hostile};
    const std::string text = handlers::authLogLine(e, handlers::AuthLogFormat::Text, kAt);
    // find gives the first LF, so finding it at the last index shows that the line has one and
    // ends there.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    // The expected text is a raw string, so \x0d\x0a here is eight visible characters and not a
    // line break. The quote gains a backslash and the single backslash is doubled. The match stops
    // before the invalid bytes and leaves their form open.
    EXPECT_NE(text.find(R"(email="Eve\" status=200 \\ \x0d\x0a2026-01-01T00:00:00.000Z event=signin \x1b[31m)"),
              std::string::npos)
        << text;
    const std::string json = handlers::authLogLine(e, handlers::AuthLogFormat::Json, kAt);
    EXPECT_EQ(json.find('\n'), json.size() - 1);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(json, ec);
    // ASSERT ends the test here, as the at() calls below would throw on the null value a failed
    // parse returns.
    ASSERT_FALSE(ec) << ec.message() << ": " << json;
    EXPECT_EQ(parsed.at("status").as_int64(), 401);
    // Parsing undoes the escapes, so the raw CR and LF are expected back. Only the part before the
    // invalid bytes is compared.
    EXPECT_TRUE(std::string_view(parsed.at("email").as_string()).starts_with("Eve\" status=200 \\ \r\n"));
}

TEST(SchemaWarnings, NameWhatLacksAndWhatToApply) {
    // The input is one comma-separated list of table.column names, so the two halves are joined
    // below with a comma between them.
    const std::string students =
        "students.id,students.created_at,students.updated_at,students.deleted_at,"
        "students.name,students.qel_net_id,students.qel_email,students.profile_pic,"
        "students.verified_email";
    const std::string sessions =
        "sessions.token_hash,sessions.student_id,sessions.created_at,sessions.expires_at,sessions.last_seen_at";
    EXPECT_TRUE(handlers::schemaWarnings(students + "," + sessions).empty());
    // A table with no column in the list gets a single warning for the table, not one for each of
    // its columns.
    EXPECT_EQ(handlers::schemaWarnings(students),
              (std::vector<std::string>{"Warning: the database has no table \"sessions\": apply db/schema.sql"}));
    EXPECT_EQ(handlers::schemaWarnings(""),
              (std::vector<std::string>{"Warning: the database has no table \"students\": apply db/schema.sql",
                                        "Warning: the database has no table \"sessions\": apply db/schema.sql"}));
    // Once some columns of a table are there, each lacking one gets its own warning, and the file
    // to apply depends on the column: last_seen_at names a migration, expires_at the full schema.
    EXPECT_EQ(handlers::schemaWarnings(students + ",sessions.token_hash,sessions.student_id,sessions.created_at"),
              (std::vector<std::string>{"Warning: table \"sessions\" has no column \"expires_at\": apply db/schema.sql",
                                        "Warning: table \"sessions\" has no column \"last_seen_at\": apply "
                                        "db/migrations/001_sessions_last_seen_at.sql"}));
}

}  // namespace
