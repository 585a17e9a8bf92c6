#pragma once
// The service under test on a database and a fake provider of its own,
// and the figures the fault and load tests print.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace testsupport {

// The service's settings for a database and the provider.
std::map<std::string, std::string> serviceEnv(const pgtest::Server& db, const fakes::FakeProvider& google);

// The service on a database and a provider, with extra settings over those
// of serviceEnv, once it has connected; a test assertion fails when it
// does not.
void startService(std::unique_ptr<ServerProcess>& service, const pgtest::Server& db, const fakes::FakeProvider& google,
                  const std::map<std::string, std::string>& extra = {});
// The same on a database of its own and a provider with a student per code.
void startService(std::unique_ptr<pgtest::Database>& db, std::unique_ptr<fakes::FakeProvider>& google,
                  std::unique_ptr<ServerProcess>& service);

// One figure of a fault or load test, printed as its own line.
void figure(std::string_view text);

}  // namespace testsupport
