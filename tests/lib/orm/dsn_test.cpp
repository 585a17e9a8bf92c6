#include "orm/dsn.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "configs/connectDB.hpp"
#include "orm/connect.hpp"

namespace {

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
        EXPECT_EQ(parsed.error().text.find("secret"), std::string::npos);
    }
}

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
        const auto given = parsed->options;
        orm::addTimeouts(*parsed, c.connect, c.deadPeer);
        auto want = given;
        want.insert(want.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(parsed->options, want) << c.dsn;
    }
}

TEST(Dsn, ConnectionStringFromSettings) {
    configs::Config none;
    EXPECT_EQ(configs::connectionString(none), "host='' port='' user='' password='' dbname='' sslmode=disable");

    configs::Config cfg;
    cfg.DB_HOST = "db host";
    cfg.DB_PORT = "5433";
    cfg.DB_USER = "";
    cfg.DB_PASSWORD = "p a'ss\\w";
    cfg.DB_NAME = "qel";
    EXPECT_EQ(configs::connectionString(cfg),
              "host='db host' port='5433' user='' password='p a\\'ss\\\\w' dbname='qel' sslmode=disable");

    // libpq reads each value back whole, the empty user included.
    auto parsed = orm::parseDsn(configs::connectionString(cfg));
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->get("host"), "db host");
    EXPECT_EQ(parsed->get("password"), "p a'ss\\w");
    EXPECT_EQ(parsed->get("sslmode"), "disable");
    bool userSet = false;
    for (const auto& [k, v] : parsed->options) userSet = userSet || (k == "user" && v.empty());
    EXPECT_TRUE(userSet);
}

TEST(Dsn, ConnectionStringWithHostListTlsAndTarget) {
    const std::string start = "host='db1,db2' port='5432,5433' user='u' password='p' dbname='qel'";
    struct Case {
        std::string sslmode, rootcert, attrs;
        std::string tail;
    } cases[] = {
        {"", "", "", " sslmode=disable"},
        {"disable", "", "", " sslmode=disable"},
        {"verify-full", "/etc/qel/ca.pem", "read-write",
         " sslmode='verify-full' sslrootcert='/etc/qel/ca.pem' target_session_attrs='read-write'"},
        {"require", "", "", " sslmode='require'"},
        {"", "", "primary", " sslmode=disable target_session_attrs='primary'"},
        // Quoted like the others: a value cannot add a keyword of its own.
        {"verify-ca' sslmode='disable", "/ca dir/it's.pem", "any",
         " sslmode='verify-ca\\' sslmode=\\'disable' sslrootcert='/ca dir/it\\'s.pem' target_session_attrs='any'"},
    };
    for (const auto& c : cases) {
        configs::Config cfg;
        cfg.DB_HOST = "db1,db2";
        cfg.DB_PORT = "5432,5433";
        cfg.DB_USER = "u";
        cfg.DB_PASSWORD = "p";
        cfg.DB_NAME = "qel";
        cfg.DB_SSLMODE = c.sslmode;
        cfg.DB_SSLROOTCERT = c.rootcert;
        cfg.DB_TARGET_SESSION_ATTRS = c.attrs;
        const std::string dsn = configs::connectionString(cfg);
        EXPECT_EQ(dsn, start + c.tail);
        auto parsed = orm::parseDsn(dsn);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(parsed->get("sslmode"), c.sslmode.empty() ? "disable" : c.sslmode) << dsn;
        EXPECT_EQ(parsed->get("sslrootcert"), c.rootcert) << dsn;
        EXPECT_EQ(parsed->get("target_session_attrs"), c.attrs) << dsn;
    }
}

}  // namespace
