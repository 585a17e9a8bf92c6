/*
 * Turns a test database's connection details, the fake provider's three endpoint URLs and a fixed
 * client id and secret into one map of environment variables.
 */
#pragma once
// The service's settings for a test database and the fake provider.

#include <map>
#include <string>

#include "fakes/fake_provider.hpp"
#include "support/pg.hpp"

namespace e2e {

// Returned by value: a caller can change or add settings in its own copy.
inline std::map<std::string, std::string> serviceEnv(const pgtest::Database& db, const fakes::FakeProvider& google) {
    const auto& s = db.server();
    return {{"DB_HOST", s.host},
            {"DB_PORT", s.port},
            {"DB_USER", s.user},
            {"DB_PASSWORD", s.password},
            {"DB_NAME", s.dbname},
            {"OAUTH_CLIENT_ID", "client-1"},
            {"OAUTH_CLIENT_SECRET", "secret-1"},
            {"GOOGLE_AUTH_URL", google.authUrl()},
            {"GOOGLE_TOKEN_URL", google.tokenUrl()},
            {"GOOGLE_USERINFO_URL", google.userInfoUrl()}};
}

}  // namespace e2e
