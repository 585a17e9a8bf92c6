/*
 * Builds the settings that tie a server process to one test database and one fake provider, starts
 * it, and blocks until its output reports the database connection. The shorter overload creates
 * the database and provider first, then hands both to the longer one. The caller owns all three,
 * and must keep the database and provider alive while the service uses them.
 */
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace testsupport {

std::map<std::string, std::string> serviceEnv(const pgtest::Server& db, const fakes::FakeProvider& google) {
    return {{"DB_HOST", db.host},
            {"DB_PORT", db.port},
            {"DB_USER", db.user},
            {"DB_PASSWORD", db.password},
            {"DB_NAME", db.dbname},
            {"OAUTH_CLIENT_ID", "client-1"},
            {"OAUTH_CLIENT_SECRET", "secret-1"},
            {"GOOGLE_AUTH_URL", google.authUrl()},
            {"GOOGLE_TOKEN_URL", google.tokenUrl()},
            {"GOOGLE_USERINFO_URL", google.userInfoUrl()}};
}

void startService(std::unique_ptr<ServerProcess>& service, const pgtest::Server& db, const fakes::FakeProvider& google,
                  const std::map<std::string, std::string>& extra) {
    auto env = serviceEnv(db, google);
    // Assigns instead of inserting, so an extra setting replaces one of the same name.
    for (const auto& [name, value] : extra) env[name] = value;
    service = std::make_unique<ServerProcess>(env);
    // A failure here leaves only this function, not the test that called it.
    ASSERT_TRUE(service->waitForOut("Successfully connected to the database\n")) << service->out();
}

void startService(std::unique_ptr<pgtest::Database>& db, std::unique_ptr<fakes::FakeProvider>& google,
                  std::unique_ptr<ServerProcess>& service) {
    db = std::make_unique<pgtest::Database>();
    google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
    startService(service, db->server(), *google);
}

void figure(std::string_view text) {
    std::printf("figure: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

}  // namespace testsupport
