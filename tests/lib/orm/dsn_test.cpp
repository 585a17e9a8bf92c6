/*
 * Checks what happens to a connection string before a server is involved: masking its passwords,
 * reporting why it cannot be parsed, and adding time-outs to its options. Each test feeds a table
 * of cases to the function it covers and compares the whole result. addTimeouts works on options
 * that parseDsn has already produced, so the last test parses first.
 */
#include "orm/dsn.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "orm/connect.hpp"

namespace {

// Masking must also work on strings that do not parse: an unterminated quote is hidden up to the
// end, and a stray `junk` does not stop the scan. An empty password is masked too, while spacing
// such as in `password = secret` stays as given.
TEST(Dsn, RedactsEveryPassword) {
    const struct {
        const char* dsn;
        const char* shown;
    } cases[] = {
        {"host='h' password='s\\'e cr\\\\et' dbname='d'", "host='h' password=xxxxx dbname='d'"},
        {"password=secret host=h", "password=xxxxx host=h"},
        {"host=h password = secret", "host=h password = xxxxx"},
        {"password=se\\ cret password='two'", "password=xxxxx password=xxxxx"},
        {"host=h password='unterminated sec", "host=h password=xxxxx"},
        {"host=h junk password=secret", "host=h junk password=xxxxx"},
        {"host=h password=", "host=h password=xxxxx"},
        {"host=h user=u", "host=h user=u"},
        {"postgresql://u:secret@h:5432/d?password=two&sslmode=disable",
         "postgresql://u:xxxxx@h:5432/d?password=xxxxx&sslmode=disable"},
        {"postgres://u@h/d", "postgres://u@h/d"},
    };
    for (const auto& c : cases) EXPECT_EQ(orm::redactDsn(c.dsn), c.shown) << c.dsn;
}

TEST(Dsn, ParseErrorsHidePasswords) {
    const struct {
        const char* dsn;
        const char* text;
    } cases[] = {
        {"host=h password=secret junk",
         "cannot parse `host=h password=xxxxx junk`: failed to parse as keyword/value (missing \"=\" after \"junk\" in "
         "connection info string)"},
        {"host=h password='secret",
         "cannot parse `host=h password=xxxxx`: failed to parse as keyword/value (unterminated quoted string in "
         "connection info string)"},
        {"password=secret colour=red",
         "cannot parse `password=xxxxx colour=red`: failed to parse as keyword/value (invalid connection option "
         "\"colour\")"},
        {"postgresql://u:secret@h/d?colour=red",
         "cannot parse `postgresql://u:xxxxx@h/d?colour=red`: failed to parse as URL (invalid URI query parameter: "
         "\"colour\")"},
    };
    for (const auto& c : cases) {
        auto parsed = orm::parseDsn(c.dsn);
        ASSERT_FALSE(parsed) << c.dsn;
        EXPECT_EQ(parsed.error().text, c.text);
        // Does not lean on the table, so it fails even if an expected text was itself written with
        // the secret in it.
        EXPECT_EQ(parsed.error().text.find("secret"), std::string::npos);
    }
}

// For a dead peer limit of 30 s the probes add up to it: 15 idle seconds plus 3 probes 5 s apart,
// with tcp_user_timeout giving the same span in milliseconds. Zero adds nothing.
TEST(Dsn, TimeOutsBecomeLibpqsKeywordsUnlessTheStringSetsThem) {
    using std::chrono::seconds;
    struct Case {
        std::string dsn;
        seconds connect, deadPeer;
        std::vector<std::pair<std::string, std::string>> added;
    } cases[] = {
        {"host=h", seconds(0), seconds(0), {}},
        {"host=h",
         seconds(10),
         seconds(30),
         {{"connect_timeout", "10"},
          {"keepalives", "1"},
          {"keepalives_idle", "15"},
          {"keepalives_interval", "5"},
          {"keepalives_count", "3"},
          {"tcp_user_timeout", "30000"}}},
        {"host=h connect_timeout=3 keepalives_idle=60",
         seconds(10),
         seconds(30),
         {{"keepalives", "1"}, {"keepalives_interval", "5"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"}}},
    };
    for (const auto& c : cases) {
        auto parsed = orm::parseDsn(c.dsn);
        ASSERT_TRUE(parsed) << c.dsn;
        // Copied first because addTimeouts changes the options in place; the comparison then shows
        // the given ones kept and the new ones appended.
        const auto given = parsed->options;
        orm::addTimeouts(*parsed, c.connect, c.deadPeer);
        auto want = given;
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(parsed->options, want) << c.dsn;
    }
}

}  // namespace
