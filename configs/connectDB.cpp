/*
 * Builds libpq's connection string from the settings and opens the database with it. openDB does
 * the work and leaves any error to its caller; ConnectDB wraps it and reports the outcome on the
 * console.
 */
#include "configs/connectDB.hpp"

#include "console/console.hpp"

namespace configs {

namespace {

// Turns a'b\c into 'a\'b\\c'. Without the backslashes, a quote inside a password would end the
// value early and the rest would be read as further keywords.
std::string quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::string connectionString(const Config& cfg) {
    std::string dsn = "host=" + quoted(cfg.DB_HOST) + " port=" + quoted(cfg.DB_PORT) + " user=" + quoted(cfg.DB_USER) +
                      " password=" + quoted(cfg.DB_PASSWORD) + " dbname=" + quoted(cfg.DB_NAME);
    // Written out even when the setting is empty, because libpq's own default is "prefer" and not
    // "disable".
    dsn += cfg.DB_SSLMODE.empty() || cfg.DB_SSLMODE == "disable" ? " sslmode=disable"
                                                                 : " sslmode=" + quoted(cfg.DB_SSLMODE);
    // Left out when empty, so that libpq applies its own default.
    if (!cfg.DB_SSLROOTCERT.empty()) dsn += " sslrootcert=" + quoted(cfg.DB_SSLROOTCERT);
    if (!cfg.DB_TARGET_SESSION_ATTRS.empty()) dsn += " target_session_attrs=" + quoted(cfg.DB_TARGET_SESSION_ATTRS);
    return dsn;
}

// The coroutine keeps only a reference to cfg, so the caller's Config must live until the await is
// over.
net::Task<std::expected<std::shared_ptr<orm::DB>, orm::Error>> openDB(const Config& cfg) {
    const orm::Options options{
        .maxIdleConns = static_cast<std::size_t>(cfg.DB_MAX_IDLE_CONNS),
        .maxOpenConns = static_cast<std::size_t>(cfg.DB_MAX_OPEN_CONNS),
        .statements = cfg.DB_STATEMENTS == "unnamed" ? orm::Statements::Unnamed : orm::Statements::Named,
        .connectTimeout = std::chrono::seconds(cfg.DB_CONNECT_TIMEOUT),
        .deadPeerTimeout = std::chrono::seconds(cfg.DB_DEAD_PEER_TIMEOUT)};
    co_return co_await orm::Open(connectionString(cfg), options);
}

net::Task<std::expected<std::shared_ptr<orm::DB>, orm::Error>> ConnectDB(const Config& cfg) {
    auto db = co_await openDB(cfg);
    if (!db) {
        console::println("Failed to connect to database: " + db.error().text);
        co_return db;
    }
    console::println("Successfully connected to the database");
    co_return db;
}

}  // namespace configs
