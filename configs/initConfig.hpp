#pragma once
// The service's settings, read once from the environment at start-up and
// shared read-only afterwards. A member's initializer is its default.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace configs {

struct Config {
    std::string DB_URI;
    std::string DB_HOST;
    std::string DB_PORT;
    std::int64_t PORT = 8080;
    std::string DB_PASSWORD;
    std::string DB_NAME;
    std::string DB_USER;
    std::string OAUTH_CLIENT_ID;
    std::string OAUTH_CLIENT_SECRET;
    // Where the browser reaches the callback route, and Google's endpoints;
    // settable so a deployment or a local stand-in can point elsewhere.
    // OAUTH_REDIRECT_URL's default is the callback's route on localhost
    // and PORT.
    std::string OAUTH_REDIRECT_URL;
    std::string GOOGLE_AUTH_URL = "https://accounts.google.com/o/oauth2/auth";
    std::string GOOGLE_TOKEN_URL = "https://oauth2.googleapis.com/token";
    std::string GOOGLE_USERINFO_URL = "https://www.googleapis.com/oauth2/v2/userinfo";
    // When set, only addresses of these domains may sign in: one domain,
    // or a comma list of them.
    std::string ALLOWED_EMAIL_DOMAIN;
    // Seconds the server goes on accepting after SIGTERM, while load
    // balancers notice that readiness failed.
    std::int64_t SHUTDOWN_DELAY = 0;
    // "host:port" of the metrics port; empty: no metrics.
    std::string METRICS_ADDR;
    // Database connections kept open for reuse between bursts.
    std::int64_t DB_MAX_IDLE_CONNS = 2;
    // Database connections open at once at most; 0: no bound.
    std::int64_t DB_MAX_OPEN_CONNS = 32;
    // Seconds a session lasts from its sign-in.
    std::int64_t SESSION_MAX_AGE = 43200;
    // Seconds a session this instance validated is answered from memory by
    // the proxies' check; 0: always from the database.
    std::int64_t SESSION_CACHE_SECONDS = 5;
    // Seconds after its last use that a session ends; 0: it lasts its
    // SESSION_MAX_AGE whatever happens.
    std::int64_t SESSION_IDLE_TIMEOUT = 0;
    // Live sessions a student keeps at most: a sign-in ends the oldest
    // beyond them.
    std::int64_t SESSION_MAX_PER_STUDENT = 20;
    // Seconds each call to Google may take, from sending it to the end of
    // its answer; 0: no limit.
    std::int64_t GOOGLE_TIMEOUT = 30;

    // Time-outs of the public port in whole seconds, 0 for none: a
    // request's header, and then its body, from its first byte; a
    // connection with no request under way; an answer the client is
    // slow to take.
    std::int64_t HTTP_READ_TIMEOUT = 60;
    std::int64_t HTTP_IDLE_TIMEOUT = 75;
    std::int64_t HTTP_WRITE_TIMEOUT = 60;
    // Client connections open at once; LoadConfig's default is the
    // open-files limit less what the pools, files and the metrics port
    // need, at most 16384.
    std::int64_t MAX_CONNECTIONS = 1;
    // MiB that requests being read may hold in buffers, over all
    // connections.
    std::int64_t HTTP_BUFFER_BUDGET = 256;

    // How the database is reached (DB_HOST and DB_PORT may list several
    // servers, separated by commas); the texts as found, empty for libpq's
    // default. Which server of the list to keep: "read-write", "primary"...
    std::string DB_TARGET_SESSION_ATTRS;
    // TLS to the database: empty is "disable".
    std::string DB_SSLMODE;
    // The CA file that the database server's certificate must chain to.
    std::string DB_SSLROOTCERT;
    // How statements with parameters go to the server: "named" (prepared
    // once per connection) or "unnamed" (for a pooler in transaction
    // mode); anything else is "named".
    std::string DB_STATEMENTS = "named";
    // Seconds one connection attempt to one database address may take
    // before the next is tried; 0: no bound.
    std::int64_t DB_CONNECT_TIMEOUT = 10;
    // Seconds after which a database server that stopped answering in
    // silence (a partition, a host gone) is given up on, by TCP keepalives
    // and TCP_USER_TIMEOUT; 0: the kernel's retransmissions decide.
    std::int64_t DB_DEAD_PEER_TIMEOUT = 30;

    // The browser's pages and where they lead. The institution's name, in
    // the title and heading of every page.
    std::string INSTITUTION_NAME = "your institution";
    // Where a sign-in from the sign-in page returns when it was given no
    // page: the account page unless set.
    std::string SIGNED_IN_URL = "/api/auth/signin";
    // The domain the institution's hosts share ("qel.edu"), for which the
    // session cookie is set; empty: the sign-in host alone.
    std::string SESSION_COOKIE_DOMAIN;
    // Hosts besides the sign-in host that return_to may name: a comma list
    // of names, each exact or "*." and a domain; as found.
    std::string RETURN_TO_HOSTS;

    // The auth log: empty (off), "stdout", "stderr" or a file's path;
    // "text" or "json"; the proxies whose X-Forwarded-For names the
    // client, a comma list of addresses and CIDR ranges, as found.
    std::string AUTH_LOG;
    std::string AUTH_LOG_FORMAT = "text";
    std::string TRUSTED_PROXIES;
};

// Prints "Loading config vars....", reads every setting, and prints one
// warning line for each that the service cannot use as given (it starts
// all the same). Cannot fail: an unset variable is empty, an unusable PORT
// is 8080.
Config LoadConfig();

// LoadConfig without its first line, for the administrator's commands,
// whose standard output carries only their answer.
Config readConfig();

// A variable's text, empty when it is unset: the process's environment, or
// a test's.
using Lookup = std::function<std::string_view(const char* name)>;

struct Settings {
    Config config;
    std::vector<std::string> warnings;  // whole lines, in the settings' order
};

// Every setting read through lookup, by its rule; openFiles is the limit
// that MAX_CONNECTIONS's default leaves room in (the open-files limit less
// 64, at least 1, at most 16384).
Settings readSettings(const Lookup& lookup, std::uint64_t openFiles);

}  // namespace configs
