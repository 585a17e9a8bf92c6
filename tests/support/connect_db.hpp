#pragma once
// What the tests of opening the database from the settings share: the
// settings of a test server, and what ConnectDB says when the database
// refuses it.

#include <fstream>
#include <string>

#include "configs/initConfig.hpp"
#include "support/pg.hpp"

namespace testsupport {

// The settings that reach s, and nothing else set.
inline configs::Config configFor(const pgtest::Server& s) {
    configs::Config cfg;
    cfg.DB_HOST = s.host;
    cfg.DB_PORT = s.port;
    cfg.DB_USER = s.user;
    cfg.DB_PASSWORD = s.password;
    cfg.DB_NAME = s.dbname;
    return cfg;
}

// Where ConnectDB opens the database, as its log entries show it.
inline std::string openCallSite() {
    const std::string file = SOURCE_DIR "/configs/connectDB.cpp";
    std::ifstream in(file);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find("orm::Open(") != std::string::npos) return file + ":" + std::to_string(n);
    }
    return "orm::Open not found in " + file;
}

// The error of a connection to s refused for its password.
inline std::string passwordRefused(const pgtest::Server& s) {
    return "failed to connect to `user=" + s.user + " database=" + s.dbname + "`: " + s.host + ":" + s.port + " (" +
           s.host + "): server error: FATAL: password authentication failed for user \"" + s.user +
           "\" (SQLSTATE 28P01)";
}

// What ConnectDB prints when opening fails with error: the log entry
// (masked, as testsupport::masked has it), then its own line.
inline std::string connectFailurePrinted(const std::string& error) {
    return "\r\n<stamp> \x1b[35m" + openCallSite() +
           "\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error " + error +
           "\nFailed to connect to database: " + error + "\n";
}

}  // namespace testsupport
