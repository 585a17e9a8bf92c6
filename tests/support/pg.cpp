/*
 * Runs SQL on test servers through libpq and manages whole PostgreSQL clusters through the
 * server's command-line tools. Every statement call opens a connection of its own and closes it
 * again, so session settings do not last from one call to the next. A Database remembers two
 * targets: the one it was created from, which also drops it, and itself. A Cluster is filled by
 * initdb or pg_basebackup, started on a free port, and from then on changed through pg_ctl. Errors
 * travel as exceptions, except in the destructors, which swallow them.
 */
#include "support/pg.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "escape/escape.hpp"
#include "support/system.hpp"

namespace pgtest {

namespace {

using testsupport::env;
using testsupport::shell;
using testsupport::shellQuote;

// The cluster's files belong to postgres when the tests run as root.
std::string asOwner(const std::string& command) {
    // PostgreSQL's server tools refuse to run as root, so root hands the command to the postgres
    // user.
    return geteuid() == 0 ? "runuser -u postgres -- " + command : command;
}

// pg_ctl on the cluster in dir, its output dropped.
void pgCtl(const std::string& dir, const std::string& args) {
    shell(asOwner(shellQuote(env("TEST_PG_BIN") + "/pg_ctl") + " -D " + shellQuote(dir + "/data") + " " + args) +
          " >/dev/null");
}

// Two digits for each byte, so 8 gives 16 characters. Each thread has its own generator, seeded
// from random_device, so threads share no state.
std::string randomHex(int bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    for (int i = 0; i < bytes * 2; ++i) out += escape::kHexLower[rng() % 16];
    return out;
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

Connection connect(const Server& s) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {s.host.c_str(),   s.port.c_str(), s.user.c_str(), s.password.c_str(),
                            s.dbname.c_str(), "disable",      nullptr};
    // libpq returns a connection object even when connecting fails, and it must be finished too;
    // hence it is owned before its status is checked. The 0 keeps dbname a plain name that is not
    // expanded as a connection string.
    Connection c(PQconnectdbParams(keys, values, 0), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to the test server: " + std::string(PQerrorMessage(c.get())));
    }
    return c;
}

// The result stays valid after the connection closes, so it can be returned alone. PQexec runs
// several statements of one string as one transaction, unless they say otherwise, and gives the
// result of the last. An empty string is neither of the accepted statuses and throws.
ResultPtr run(const Server& s, const std::string& sql) {
    Connection c = connect(s);
    ResultPtr r(PQexec(c.get(), sql.c_str()), &PQclear);
    ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
    }
    return r;
}

}  // namespace

Server sharedServer() {
    return {env("TEST_DB_HOST"), env("TEST_DB_PORT"), env("TEST_DB_USER"), env("TEST_DB_PASSWORD"),
            env("TEST_DB_NAME")};
}

std::string dsn(const Server& s) {
    // Inside the quotes libpq wants a backslash before a quote or a backslash: it's becomes
    // 'it\'s'. An empty value becomes '', which still counts as a value.
    auto q = [](const std::string& v) {
        std::string out = "'";
        for (char c : v) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    };
    return "host=" + q(s.host) + " port=" + q(s.port) + " user=" + q(s.user) + " password=" + q(s.password) +
           " dbname=" + q(s.dbname) + " sslmode=disable";
}

void exec(const Server& s, const std::string& sql) {
    run(s, sql);
}

std::string queryValue(const Server& s, const std::string& sql) {
    ResultPtr r = run(s, sql);
    // The row count comes first, since row 0 does not exist in an empty result.
    if (PQntuples(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return "";
    return PQgetvalue(r.get(), 0, 0);
}

// For example, it's becomes 'it''s'. Backslashes pass unchanged, as they have no special meaning
// in a plain literal under PostgreSQL's default settings.
std::string literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string uniqueName(std::string_view prefix) {
    return std::string(prefix) + randomHex(8);
}

Database::Database(Schema schema) : Database(sharedServer(), schema) {}

// admin_ keeps the original database name, because a database cannot be dropped over a connection
// to itself. CREATE DATABASE goes in a call of its own, since it is not allowed inside a
// transaction. The name needs no quoting: uniqueName adds only lower-case hex digits.
Database::Database(const Server& on, Schema schema) : admin_(on), server_(on) {
    server_.dbname = uniqueName("test_");
    pgtest::exec(admin_, "CREATE DATABASE " + server_.dbname);
    if (schema == Schema::Students) {
        std::ifstream file(env("TEST_SCHEMA_SQL"));
        std::stringstream sql;
        sql << file.rdbuf();
        if (!file) throw std::runtime_error("cannot read TEST_SCHEMA_SQL");
        exec(sql.str());
    }
}

Database::~Database() {
    try {
        // FORCE ends sessions that are still connected; without it they would make the drop fail.
        pgtest::exec(admin_, "DROP DATABASE IF EXISTS " + server_.dbname + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The server may be gone already; its data goes with it.
    }
}

Cluster::Cluster(Options options)
    : dir_(env("TEST_WORK_DIR") + "/" + uniqueName("cluster")), settings_(std::move(options.settings)) {
    // The port stays empty until startOnFreePort picks one.
    server_ = {"127.0.0.1", "", "postgres", randomHex(16), "postgres"};
    shell("mkdir -p " + shellQuote(dir_));
    {
        // The block closes the file, and so writes it out, before initdb reads the password from
        // it.
        std::ofstream pw(dir_ + "/pwfile");
        pw << server_.password << "\n";
    }
    if (geteuid() == 0) shell("chown -R postgres:postgres " + shellQuote(dir_));
    // Connections over the socket need no password, which standbyOf uses; those over TCP do. The
    // log redirection is outside asOwner, so the tests' own user opens the log.
    shell(asOwner(shellQuote(env("TEST_PG_BIN") + "/initdb") + " -D " + shellQuote(dir_ + "/data") +
                  " -U postgres --pwfile=" + shellQuote(dir_ + "/pwfile") +
                  " --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8") +
          " >" + shellQuote(dir_ + "/initdb.log") + " 2>&1");
    startOnFreePort();
}

std::unique_ptr<Cluster> Cluster::standbyOf(const Cluster& primary, Options options) {
    return std::unique_ptr<Cluster>(new Cluster(Copy{}, primary, std::move(options)));
}

Cluster::Cluster(Copy, const Cluster& primary, Options options)
    : dir_(env("TEST_WORK_DIR") + "/" + uniqueName("standby")), settings_(std::move(options.settings)) {
    // The superuser and password come along with the copied data, so the primary's are right here;
    // only the port is replaced, in startOnFreePort.
    server_ = primary.server_;
    shell("mkdir -p " + shellQuote(dir_));
    if (geteuid() == 0) shell("chown postgres:postgres " + shellQuote(dir_));
    // Over the primary's socket, which trusts local connections: no
    // password lands in the standby's settings. -R makes it a standby that
    // streams from there.
    shell(asOwner(shellQuote(env("TEST_PG_BIN") + "/pg_basebackup") + " -h " + shellQuote(primary.dir_) + " -p " +
                  primary.server_.port + " -U postgres -D " + shellQuote(dir_ + "/data") +
                  " -R -X stream --checkpoint=fast --no-sync") +
          " >" + shellQuote(dir_ + "/basebackup.log") + " 2>&1");
    startOnFreePort();
}

void Cluster::startOnFreePort() {
    // Another process can take the port between freePort and the start, so a failed start is tried
    // again on a new port. Attempts run from 0 to 4, and the fifth failure is passed on.
    for (int attempt = 0;; ++attempt) {
        server_.port = std::to_string(testsupport::freePort());
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 4) throw;
        }
    }
}

Cluster::~Cluster() {
    try {
        // pg_ctl stop fails when no server runs, and its exception would skip the removal of the
        // folder.
        if (::access((dir_ + "/data/postmaster.pid").c_str(), F_OK) == 0) stop();
        shell("rm -rf " + shellQuote(dir_));
    } catch (const std::exception&) {
        // Left under TEST_WORK_DIR, which scripts/test removes.
    }
}

void Cluster::start() {
    // The socket goes into the cluster's own folder, where pg_basebackup looks for it. The
    // caller's settings come last because the last -c for a name wins. They join one option
    // string, so a value with spaces would need its own quoting.
    std::string flags = "-p " + server_.port + " -k " + dir_ + " -c listen_addresses=127.0.0.1 -c fsync=off";
    for (const std::string& setting : settings_) flags += " -c " + setting;
    // With -w the call returns once the server is ready, or fails after 60 s.
    pgCtl(dir_, "-l " + shellQuote(dir_ + "/server.log") + " -w -t 60 -o " + shellQuote(flags) + " start");
}

void Cluster::stop() {
    pgCtl(dir_, "-m fast -w -t 30 stop");
}

void Cluster::stopImmediately() {
    pgCtl(dir_, "-m immediate -w -t 30 stop");
}

void Cluster::promote() {
    pgCtl(dir_, "-w -t 60 promote");
}

void Cluster::restart() {
    stop();
    start();
}

}  // namespace pgtest
