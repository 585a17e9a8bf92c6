#pragma once
// The PostgreSQL server of the tests (started by scripts/test and named by
// the TEST_DB_* variables), a database of a test's own on it, and private
// clusters for tests that stop or restart the server.
//
// Everything here blocks and throws std::runtime_error: it is for setting
// tests up, never for the code under test.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pgtest {

struct Server {
    std::string host, port, user, password, dbname;
};

// The shared server from the environment; throws when a variable is missing.
Server sharedServer();

// A keyword/value connection string with every value quoted.
std::string dsn(const Server& s);

// Runs one or more statements; throws with the server's message.
void exec(const Server& s, const std::string& sql);
// The first column of the first row of a query, "" for no row or NULL.
std::string queryValue(const Server& s, const std::string& sql);

// A string literal for SQL: quoted, quotes doubled.
std::string literal(std::string_view text);

// A name no other test uses, made of lower-case letters and digits.
std::string uniqueName(std::string_view prefix);

// A database of its own on a server, created empty or with the students
// table of TEST_SCHEMA_SQL, and dropped when the object goes.
class Database {
public:
    enum class Schema { Students, Empty };
    explicit Database(Schema schema = Schema::Students);
    Database(const Server& on, Schema schema);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The server, as a connection to this database.
    const Server& server() const { return server_; }
    std::string dsn() const { return pgtest::dsn(server_); }
    void exec(const std::string& sql) const { pgtest::exec(server_, sql); }
    std::string queryValue(const std::string& sql) const { return pgtest::queryValue(server_, sql); }

private:
    Server admin_;
    Server server_;
};

// A cluster of its own under TEST_WORK_DIR on a free loopback port, for
// tests that must stop or restart the server. Stopped and removed when the
// object goes.
class Cluster {
public:
    struct Options {
        // Server settings beyond the tests' own, "name=value" each, such
        // as "ssl=on"; a later one wins.
        std::vector<std::string> settings;
    };
    Cluster() : Cluster(Options{}) {}
    explicit Cluster(Options options);
    // A streaming standby of primary, copied with pg_basebackup: read-only
    // until promoted, with the primary's superuser and password.
    static std::unique_ptr<Cluster> standbyOf(const Cluster& primary, Options options = {});
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // The superuser on the cluster's postgres database.
    const Server& server() const { return server_; }
    // The folder of its data, socket and log.
    const std::string& dir() const { return dir_; }
    void restart();
    // A fast shutdown (sessions are ended), and a start on the same port.
    void stop();
    void start();
    // A crash: the server stops at once, as when its machine fails.
    void stopImmediately();
    // Ends recovery on a standby: it takes writes from now on.
    void promote();

private:
    struct Copy {};
    Cluster(Copy, const Cluster& primary, Options options);
    void startOnFreePort();

    std::string dir_;
    Server server_;
    std::vector<std::string> settings_;
};

}  // namespace pgtest
