// The connection string made of the settings, as libpq reads it back.

#include <gtest/gtest.h>

#include "configs/connectDB.hpp"
#include "orm/dsn.hpp"

namespace {

// Empty settings are still written, as '', because a conninfo value that is empty has to be
// quoted. Without the quotes libpq could not tell where the value ends.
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
    // Looks through the options themselves, since get() gives an empty string for an absent
    // keyword too and could not show that user was really set.
    for (const auto& [k, v] : parsed->options) userSet = userSet || (k == "user" && v.empty());
    EXPECT_TRUE(userSet);
}

TEST(Dsn, ConnectionStringWithHostListTlsAndTarget) {
    // libpq pairs the two lists by position: db1 with 5432, db2 with 5433. Each list stays one
    // quoted value.
    const std::string start = "host='db1,db2' port='5432,5433' user='u' password='p' dbname='qel'";
    // The tail is what follows the fixed start. An empty sslmode becomes disable, while an empty
    // rootcert or attrs drops its keyword altogether, unlike an empty host or user, which stays as
    // ''.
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
        // In the last row the whole text verify-ca' sslmode='disable must come back as the one
        // sslmode. Had its quote ended the value, the second sslmode would be read as a keyword
        // and the result would differ.
        EXPECT_EQ(parsed->get("sslmode"), c.sslmode.empty() ? "disable" : c.sslmode) << dsn;
        EXPECT_EQ(parsed->get("sslrootcert"), c.rootcert) << dsn;
        EXPECT_EQ(parsed->get("target_session_attrs"), c.attrs) << dsn;
    }
}

}  // namespace
