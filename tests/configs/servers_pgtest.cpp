// The database settings against something other than one plain server:
// TLS with a certificate from a CA made here, and a primary and its
// standby in one host list.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "configs/connectDB.hpp"
#include "internal/models/student.hpp"
#include "orm/db.hpp"
#include "provider/test_ca.hpp"
#include "support/connect_db.hpp"
#include "support/pg.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

using testsupport::configFor;
using testsupport::run;

// Text receives the one column that a query in these tests returns. Scan finds the member through
// the description below, so each such query names its column with AS value.
struct Text {
    std::string value;
};

}  // namespace

// A specialization has to stand in a namespace that encloses its template, so the unnamed
// namespace closes before it and opens again after it. It also has to come before the first Scan
// into a Text.
template <>
struct record::Describe<Text> {
    static constexpr std::string_view table = "";
    // Ties the column name to the member that takes it; renaming either side means changing the
    // SQL aliases in the tests as well.
    static constexpr std::array<Field<Text>, 1> fields{{{"value", "value", &Text::value}}};
};

namespace {

// The handle lives on io, which must outlive it.
std::expected<std::shared_ptr<orm::DB>, orm::Error> open(boost::asio::io_context& io, const std::string& dsn) {
    // Declared before the call, so that it stays alive until run has returned.
    testsupport::StdoutCapture quiet;
    return run(io, orm::Open(dsn));
}

// The text of one row's one column.
std::expected<std::string, orm::Error> textOf(boost::asio::io_context& io, const orm::DB& db, std::string sql) {
    Text t;
    testsupport::StdoutCapture quiet;
    auto r = run(io, db.Raw(std::move(sql)).Scan(t));
    if (!r) return std::unexpected(r.error());
    return t.value;
}

// Ends at the colon with no space, because what follows differs: one host continues on the same
// line with a space, a host list starts a new line and a tab for each attempt. For user postgres
// and database postgres it gives "failed to connect to `user=postgres database=postgres`:".
std::string prefixOf(const pgtest::Server& s) {
    return "failed to connect to `user=" + s.user + " database=" + s.dbname + "`:";
}

// --- TLS ----------------------------------------------------------------------

// A server with a certificate for localhost and 127.0.0.1 from a CA made
// for it; it listens on 127.0.0.2 too, a name its certificate does not
// carry, and takes TLS connections only.
class Tls : public ::testing::Test {
protected:
    // The order matters: the certificate files must exist before the cluster starts, as its
    // options name them, and the access rules can be replaced only once the cluster has its data
    // directory. A failed ASSERT leaves SetUp at once, and the test body is then skipped, though
    // TearDown still runs.
    void SetUp() override {
        auto made = provider::makeTempDir("tls");
        ASSERT_TRUE(made) << made.error();
        dir = *made;
        auto ca = provider::makeTestCa(dir, {"localhost", "127.0.0.1"});
        ASSERT_TRUE(ca) << ca.error();
        // The second CA covers the same names as the first, so a connection that is given its file
        // fails over the issuer and not over the host name. Its own directory keeps the two sets
        // of files apart.
        std::filesystem::create_directory(dir / "other");
        auto other = provider::makeTestCa(dir / "other", {"localhost", "127.0.0.1"});
        ASSERT_TRUE(other) << other.error();
        caFile = ca->caFile;
        otherCaFile = other->caFile;
        // The server reads its key only when no one else may.
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(ca->keyFile.c_str(), 0600), 0);
        // PostgreSQL refuses to run as root, so under root the server belongs to the postgres
        // account. With mode 0600 that account could not read a key owned by root, hence the
        // change of owner.
        if (geteuid() == 0) {
            const passwd* pg = ::getpwnam("postgres");
            ASSERT_NE(pg, nullptr);
            ASSERT_EQ(::chown(ca->keyFile.c_str(), pg->pw_uid, pg->pw_gid), 0);
        }
        cluster = std::make_unique<pgtest::Cluster>(pgtest::Cluster::Options{{
            "ssl=on",
            "ssl_cert_file=" + ca->certFile.string(),
            "ssl_key_file=" + ca->keyFile.string(),
            "listen_addresses=127.0.0.1,127.0.0.2",
        }});
        // TLS only, from any loopback address.
        std::ofstream(cluster->dir() + "/data/pg_hba.conf")
            << "local all all trust\nhostssl all all 127.0.0.0/8 scram-sha-256\n";
        pgtest::Server local = cluster->server();
        // A directory as the host selects the Unix socket in it, which the "local" rule covers;
        // the new rules take TCP connections with TLS only.
        local.host = cluster->dir();
        pgtest::exec(local, "SELECT pg_reload_conf()");
    }
    void TearDown() override {
        // The server goes first, since its certificate and key lie in dir. An empty dir means that
        // SetUp failed before it had made one.
        cluster.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // The settings of a connection to the server by host, with TLS as given.
    configs::Config settings(const std::string& host, const std::string& sslmode, const std::string& rootcert) const {
        configs::Config cfg = configFor(cluster->server());
        cfg.DB_HOST = host;
        cfg.DB_SSLMODE = sslmode;
        cfg.DB_SSLROOTCERT = rootcert;
        return cfg;
    }

    std::filesystem::path dir;
    // caFile vouches for the server's certificate; otherCaFile belongs to the CA that did not sign
    // it.
    std::string caFile, otherCaFile;
    // Held by pointer so that SetUp can start it after the certificates are made and TearDown can
    // end it before they are removed.
    std::unique_ptr<pgtest::Cluster> cluster;
};

TEST_F(Tls, TheSettingsReachLibpqWhichChecksTheServer) {
    const pgtest::Server& s = cluster->server();
    const std::string port = s.port;
    const std::string ca = caFile;
    // No file of this name is made, though its directory exists.
    const std::string missing = dir.string() + "/missing.pem";
    struct Case {
        std::string host, sslmode, rootcert;
        std::string error;  // empty: connects
    } cases[] = {
        {"localhost", "verify-full", ca, ""},
        {"127.0.0.1", "verify-full", ca, ""},
        // The CA checked, the name not.
        {"127.0.0.2", "verify-ca", ca, ""},
        // TLS without a check of the certificate.
        {"127.0.0.2", "require", "", ""},
        {"127.0.0.2", "verify-full", ca,
         " 127.0.0.2:" + port +
             " (127.0.0.2): connection error: server certificate for \"localhost\" (and 1 other "
             "name) does not match host name \"127.0.0.2\""},
        {"localhost", "verify-full", otherCaFile,
         " 127.0.0.1:" + port + " (localhost): connection error: SSL error: certificate verify failed"},
        {"localhost", "verify-full", missing,
         " 127.0.0.1:" + port + " (localhost): connection error: root certificate file \"" + missing +
             "\" does not exist"},
        // The server takes no plain connection.
        {"localhost", "", "",
         " 127.0.0.1:" + port +
             " (localhost): server error: FATAL: no pg_hba.conf entry for host \"127.0.0.1\", "
             "user \"postgres\", database \"postgres\", no encryption (SQLSTATE 28000)"},
    };
    for (const auto& c : cases) {
        // Each case has its own io, declared before db and therefore destroyed after it.
        boost::asio::io_context io;
        auto db = open(io, configs::connectionString(settings(c.host, c.sslmode, c.rootcert)));
        const std::string label = c.host + " " + c.sslmode + " " + c.rootcert;
        if (c.error.empty()) {
            ASSERT_TRUE(db) << label << ": " << db.error().text;
            // Asks the server about this very session, so it proves that the connection is
            // encrypted and not merely that one was made.
            EXPECT_EQ(textOf(io, **db, "SELECT ssl::text AS value FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
                      "true")
                << label;
        } else {
            ASSERT_FALSE(db) << label;
            EXPECT_EQ(db.error().text, prefixOf(s) + c.error) << label;
            // The connection string carries the password, and an error text may end up in a log.
            EXPECT_EQ(db.error().text.find(s.password), std::string::npos);
        }
    }
}

TEST_F(Tls, LargeAnswersArriveWhole) {
    boost::asio::io_context io;
    auto db = open(io, configs::connectionString(settings("localhost", "verify-full", caFile)));
    ASSERT_TRUE(db) << db.error().text;
    // Sizes about TLS's record of 16 KiB and libpq's reads of 8 KiB and more.
    for (std::size_t size : {1u, 8'191u, 8'192u, 16'383u, 16'384u, 16'385u, 40'000u, 1'000'000u}) {
        Text t;
        // A TLS record holds at most 16,384 bytes of data, so the answer of 1,000,000 takes at
        // least 62 of them and has to be put together from many reads.
        auto r = run(io, (*db)->Raw("SELECT repeat('x', ?) AS value", static_cast<std::int64_t>(size)).Scan(t));
        ASSERT_TRUE(r) << size << ": " << r.error().text;
        EXPECT_EQ(t.value.size(), size);
    }
}

// --- A primary and its standby ----------------------------------------------------

class PrimaryAndStandby : public ::testing::Test {
protected:
    void SetUp() override {
        // The standby is made from the primary, which therefore has to exist first.
        primary = std::make_unique<pgtest::Cluster>();
        standby = pgtest::Cluster::standbyOf(*primary);
    }
    // Both servers in one host list, the first listed first.
    static std::string dsn(const pgtest::Cluster& first, const std::string& secondPort, const std::string& attrs,
                           const std::string& dbname = "postgres") {
        // User and password come from the first server and serve for both. The second is given by
        // its port alone, so a test can also name a port where no server listens.
        configs::Config cfg = configFor(first.server());
        // libpq pairs hosts and ports by position, so two ports need the address written twice.
        cfg.DB_HOST = "127.0.0.1,127.0.0.1";
        cfg.DB_PORT = first.server().port + "," + secondPort;
        cfg.DB_NAME = dbname;
        cfg.DB_TARGET_SESSION_ATTRS = attrs;
        return configs::connectionString(cfg);
    }

    // Members are destroyed in reverse order, so the standby goes before the primary it follows.
    std::unique_ptr<pgtest::Cluster> primary, standby;
};

TEST_F(PrimaryAndStandby, TargetSessionAttrsPicksTheServerEachAttemptNamed) {
    const std::string p = primary->server().port, sb = standby->server().port;
    const std::string closed = "1";
    const std::string prefix = prefixOf(primary->server());
    // The list is tried in order. With the standby first and "read-write", the session there is
    // turned down as read-only and the connection goes to p; with "any" the first server is good
    // enough, so it stays on sb.
    struct Case {
        const pgtest::Cluster* first;
        std::string second, attrs;
        std::string port;   // where it connected
        std::string error;  // or why not
    } cases[] = {
        {standby.get(), p, "read-write", p, ""},
        {standby.get(), p, "primary", p, ""},
        {primary.get(), sb, "standby", sb, ""},
        {primary.get(), sb, "read-only", sb, ""},
        {standby.get(), p, "", sb, ""},
        {standby.get(), p, "any", sb, ""},
        {standby.get(), closed, "read-write", "",
         "\n\t127.0.0.1:" + sb + " (127.0.0.1): connection error: session is read-only\n\t127.0.0.1:" + closed +
             " (127.0.0.1): dial error: Connection refused"},
        {standby.get(), closed, "primary", "",
         "\n\t127.0.0.1:" + sb + " (127.0.0.1): connection error: server is in hot standby mode\n\t127.0.0.1:" +
             closed + " (127.0.0.1): dial error: Connection refused"},
        {primary.get(), closed, "standby", "",
         "\n\t127.0.0.1:" + p + " (127.0.0.1): connection error: server is not in hot standby mode\n\t127.0.0.1:" +
             closed + " (127.0.0.1): dial error: Connection refused"},
    };
    for (const auto& c : cases) {
        const std::string label = c.first->server().port + "," + c.second + " " + c.attrs;
        boost::asio::io_context io;
        auto db = open(io, dsn(*c.first, c.second, c.attrs));
        if (c.error.empty()) {
            ASSERT_TRUE(db) << label << ": " << db.error().text;
            // Both servers share one address, so the port is what tells them apart.
            EXPECT_EQ(textOf(io, **db, "SELECT current_setting('port') AS value"), c.port) << label;
        } else {
            ASSERT_FALSE(db) << label;
            // The whole text is compared, so every attempt must be listed, in the order of the
            // host list and with its own reason.
            EXPECT_EQ(db.error().text, prefix + c.error) << label;
        }
    }
}

TEST_F(PrimaryAndStandby, WritesMoveToThePromotedStandby) {
    pgtest::Database db(primary->server(), pgtest::Database::Schema::Students);
    pgtest::Server s = db.server();
    boost::asio::io_context io;
    // This one handle is used to the end of the test: it must find the new primary by itself,
    // without being opened again.
    auto opened = open(io, dsn(*primary, standby->server().port, "read-write", s.dbname));
    ASSERT_TRUE(opened) << opened.error().text;
    orm::DB& orm = **opened;
    auto create = [&](const std::string& id) {
        models::Student st;
        st.ID = id;
        st.QELEmail = id + "@qel.edu";
        testsupport::StdoutCapture quiet;
        return run(io, orm.Create(st));
    };
    ASSERT_TRUE(create("before"));
    // Reads the standby directly, under the name of the database made on the primary, which
    // replication carries over too.
    pgtest::Server copy = standby->server();
    copy.dbname = s.dbname;
    // Replication is asynchronous: the row is waited for before the crash.
    for (int i = 0; i < 500 && pgtest::queryValue(copy, "SELECT count(*) FROM students") != "1"; ++i) {
        // At most 500 rounds of 20 ms, so about ten seconds plus the time of the queries; the
        // ASSERT after the loop turns running out of rounds into a failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(pgtest::queryValue(copy, "SELECT count(*) FROM students"), "1");

    primary->stopImmediately();
    auto down = create("down");
    ASSERT_FALSE(down);
    // The primary's own reason is left open, as only the start of its line is compared. The
    // standby's reason is looked for separately: it is reached, but still read-only.
    EXPECT_TRUE(down.error().text.starts_with(prefixOf(s) + "\n\t127.0.0.1:" + primary->server().port))
        << down.error().text;
    EXPECT_NE(down.error().text.find("connection error: session is read-only"), std::string::npos) << down.error().text;

    standby->promote();
    // The standby answers writes once it has left recovery, which the
    // promotion waits for.
    auto after = create("after");
    ASSERT_TRUE(after) << after.error().text;
    // "down" must be missing, as its write was reported as failed. The ids are sorted as text,
    // which puts "after" before "before".
    EXPECT_EQ(pgtest::queryValue(copy, "SELECT string_agg(id, ',' ORDER BY id) FROM students"), "after,before");
}

}  // namespace
