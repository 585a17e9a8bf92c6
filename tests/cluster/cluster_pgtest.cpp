// The service as several instances behind nginx, with PgBouncer in
// transaction mode or a primary and its standby behind them: a sign-in
// that moves between instances, and faults under load, each bounded in
// time. Every figure is printed as a "figure:" line.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>

#include "cluster/support.hpp"
#include "support/pgbouncer.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/signin.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::Clock;
using cluster::SignIn;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// The tests name instances by index up to 2, and one test ends two of them under load, so three is
// the least that works.
constexpr int kInstances = 3;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Lists at most the first ten items, so that a load test with hundreds of failures still prints a
// readable message.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < 10; ++i) out += (i ? ", " : "") + items[i];
    return out;
}

// Owns the processes a test runs against. A test makes its database, then calls
// startBehindPgBouncer, or startInstances when the instances should reach the servers directly.
// From there it either questions single instances through ask or puts load on nginx, and a load
// test ends by comparing what was answered with what the database holds.
class Cluster : public ::testing::Test {
protected:
    void SetUp() override { google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode()); }
    void TearDown() override {
        // All at once: each drains for SHUTDOWN_DELAY, which the second
        // signal of its destructor cuts short.
        for (const auto& instance : instances)
            if (!instance->wait(0ms)) ::kill(instance->pid(), SIGTERM);
    }

    // kInstances instances on db, with the settings given on top of the
    // provider's, and nginx in front of them.
    void startInstances(const pgtest::Server& db, std::map<std::string, std::string> extra) {
        // The port is chosen before anything starts, because the redirect address handed to the
        // instances holds it, while nginx can start only once their ports are known.
        const int lbPort = testsupport::freePort();
        auto env = testsupport::serviceEnv(db, *google);
        // One address for every instance: the browser only ever sees nginx.
        env["OAUTH_REDIRECT_URL"] = "http://localhost:" + std::to_string(lbPort) + "/api/auth/google/callback";
        env["SHUTDOWN_DELAY"] = "2";
        // Applied last, so a test's setting wins over the ones above.
        for (auto& [k, v] : extra) env[k] = v;
        std::vector<int> ports;
        for (int i = 0; i < kInstances; ++i) {
            instances.push_back(std::make_unique<ServerProcess>(env));
            ASSERT_TRUE(instances.back()->waitForOut("Successfully connected to the database\n"))
                << instances.back()->out();
            ports.push_back(instances.back()->port());
        }
        nginx = std::make_unique<cluster::Nginx>(lbPort, ports);
    }
    // The instances on a database through PgBouncer in transaction mode.
    void startBehindPgBouncer(const pgtest::Database& db, std::map<std::string, std::string> extra = {}) {
        bouncer = std::make_unique<pgtest::PgBouncer>(db.server(), 8);
        pgtest::Server through = bouncer->server();
        through.dbname = db.server().dbname;
        // In transaction mode the next transaction may run on another server connection, where a
        // statement prepared by name earlier need not exist.
        extra["DB_STATEMENTS"] = "unnamed";
        startInstances(through, std::move(extra));
    }

    // Talks to one instance directly, past nginx, so that the test decides which one answers. A
    // failed request is recorded and gives a default response, so the caller can go on reading its
    // fields.
    RawResponse ask(int port, const std::string& method, const std::string& target, const std::string& cookie) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n";
        if (method == "POST") request += "Content-Length: 0\r\n";
        auto r = testsupport::request(port, request + "\r\n");
        EXPECT_TRUE(r) << method << " " << target << " on " << port;
        return r.value_or(RawResponse{});
    }

    // What every load test checks at its end, against the database that
    // now takes the writes.
    void expectNothingLost(const pgtest::Server& db, const std::vector<SignIn>& signIns) {
        // A 201 says the registration is done, so a missing row means an acknowledged write was
        // lost.
        auto without = cluster::registeredWithoutRow(db, signIns);
        EXPECT_TRUE(without.empty()) << without.size() << " answered 201 without a row: " << joined(without);
        auto dead = cluster::sessionsNotLive(db, signIns);
        EXPECT_TRUE(dead.empty()) << dead.size() << " session cookies handed out are not live: " << joined(dead);
    }

    // Members are destroyed in reverse order: nginx, the instances, PgBouncer, then the provider,
    // so each outlives what uses it.
    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<pgtest::PgBouncer> bouncer;
    std::vector<std::unique_ptr<ServerProcess>> instances;
    std::unique_ptr<cluster::Nginx> nginx;  // last: stops first
};

// The sign-in begins on a, ends on b, and its session is read on all three, which works only if
// nothing it needs stays in one instance's memory.
TEST_F(Cluster, SignInStartedOnOneInstanceFinishesOnAnotherAndItsSessionIsEverywhere) {
    pgtest::Database db;
    constexpr int kCacheSeconds = 2;
    startBehindPgBouncer(db, {{"SESSION_CACHE_SECONDS", std::to_string(kCacheSeconds)}});
    const int a = instances[0]->port(), b = instances[1]->port(), c = instances[2]->port();

    RawResponse start = ask(a, "POST", "/api/auth/OAuth", "");
    ASSERT_EQ(start.status, 307);
    const auto started = testsupport::startedSignIn(start);
    ASSERT_TRUE(started) << start.header("Location");
    RawResponse back =
        ask(b, "GET", "/api/auth/google/callback?state=" + started->state + "&code=moved", started->cookie);
    ASSERT_EQ(back.status, 201) << back.body;
    const std::string session = back.cookie("qel_session");
    ASSERT_FALSE(session.empty());

    // This also lets b and c remember the session before the logout; otherwise their later checks
    // would have nothing stale to serve.
    for (int port : {a, b, c}) {
        RawResponse check = ask(port, "GET", "/api/auth/check", session);
        EXPECT_EQ(check.status, 200) << port;
        EXPECT_EQ(check.header("X-Auth-Request-Email"), "moved@qel.edu") << port;
        EXPECT_EQ(ask(port, "GET", "/api/auth/session", session).status, 200) << port;
    }

    // Signed out on one: refused there at once, and by the others' checks
    // once what they remember of it is older than SESSION_CACHE_SECONDS.
    ASSERT_EQ(ask(a, "POST", "/api/auth/logout", session).status, 200);
    const Clock::time_point out = Clock::now();
    EXPECT_EQ(ask(a, "GET", "/api/auth/check", session).status, 401);
    // The session address must refuse on the other instances at once; it is the check that may
    // still answer from memory.
    for (int port : {b, c}) EXPECT_EQ(ask(port, "GET", "/api/auth/session", session).status, 401) << port;
    for (int port : {b, c}) {
        // Polls for up to 5 s though 3 s is the limit below, so a late refusal is still measured
        // and printed. Both instances are timed from the same logout, so the second's figure
        // includes the wait for the first.
        int status = 200;
        while (status == 200 && Clock::now() - out < std::chrono::seconds(kCacheSeconds + 3)) {
            status = ask(port, "GET", "/api/auth/check", session).status;
            if (status == 200) std::this_thread::sleep_for(50ms);
        }
        const double after = secondsBetween(out, Clock::now());
        testsupport::figure("signed out on one instance: another's check refuses after " + std::to_string(after) +
                            " s");
        EXPECT_EQ(status, 401) << port;
        // A second of slack for a machine under load.
        EXPECT_LE(after, kCacheSeconds + 1.0) << port;
    }
}

TEST_F(Cluster, InstancesStoppedAndKilledUnderLoadLoseNothing) {
    pgtest::Database db;
    startBehindPgBouncer(db);
    cluster::Load load(nginx->port(), 4, "load");
    ASSERT_TRUE(load.waitFor(30, 60s));

    // SIGTERM: the instance drains for SHUTDOWN_DELAY, then refuses.
    const Clock::time_point term = Clock::now();
    // A missing exit status counts as -1, so an instance whose end was not seen fails here too.
    EXPECT_EQ(instances[0]->stop(SIGTERM).value_or(-1), 0);
    testsupport::figure("SIGTERM: the instance exited after " + std::to_string(secondsBetween(term, Clock::now())) +
                        " s");
    // Counted from the current total: a plain 30 was already reached before the stop and would
    // prove nothing.
    ASSERT_TRUE(load.waitFor(load.finished() + 30, 60s));

    // SIGKILL: what it was answering breaks off.
    EXPECT_EQ(instances[1]->stop(SIGKILL, 10s).value_or(-1), 128 + SIGKILL);
    ASSERT_TRUE(load.waitFor(load.finished() + 60, 60s));
    std::vector<SignIn> signIns = load.stop();

    testsupport::figure("instances stopped under load: " + cluster::summary(signIns, nginx->log()));
    // No failure is excused here: even a sign-in the killed instance was answering must have come
    // through in the end.
    std::vector<std::string> failed;
    for (const SignIn& s : signIns)
        if (!s.ok()) failed.push_back(s.describe());
    EXPECT_TRUE(failed.empty()) << failed.size() << " failed: " << joined(failed) << "\n" << nginx->errors();
    expectNothingLost(db.server(), signIns);
}

TEST_F(Cluster, PgBouncerRestartedUnderLoadFailsOnlyWhileItIsDown) {
    pgtest::Database db;
    startBehindPgBouncer(db);
    cluster::Load load(nginx->port(), 4, "bounce");
    ASSERT_TRUE(load.waitFor(30, 60s));

    const Clock::time_point down = Clock::now();
    bouncer->stop();
    std::this_thread::sleep_for(2s);
    bouncer->start();
    const Clock::time_point up = Clock::now();
    // Recovered without touching an instance: sign-ins started after it
    // came back succeed.
    for (auto deadline = up + 60s; load.succeededAfter(up) < 60 && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    std::vector<SignIn> signIns = load.stop();

    std::size_t failed = 0, failedLate = 0, after = 0;
    Clock::time_point firstAfter = Clock::time_point::max();
    std::vector<std::string> late;
    for (const SignIn& s : signIns) {
        if (s.ok() && s.began > up) {
            ++after;
            firstAfter = std::min(firstAfter, s.ended);
        }
        if (s.ok()) continue;
        ++failed;
        // A sign-in fails while PgBouncer is down, or because it was in
        // flight when PgBouncer went; a second of slack for one that had
        // just begun when it came back.
        if (s.ended < down || s.began > up + 1s) {
            // If PgBouncer is back at 10 s, a failure begun at 10.5 s is excused and one begun at
            // 11.5 s is not.
            ++failedLate;
            late.push_back(s.describe());
        }
    }
    testsupport::figure("PgBouncer down for " + std::to_string(secondsBetween(down, up)) +
                        " s: " + cluster::summary(signIns, nginx->log()) + "; first success " +
                        std::to_string(secondsBetween(up, firstAfter)) + " s after it was back");
    EXPECT_GE(after, 60u);
    // Without this the test would pass even if the load never met the outage.
    EXPECT_GT(failed, 0u) << "the fault did not show";
    EXPECT_EQ(failedLate, 0u) << "failed outside the outage: " << joined(late);
    // wait gives nothing while the process still runs, so each instance must have lived through
    // the outage.
    for (const auto& instance : instances) EXPECT_FALSE(instance->wait(0ms)) << "an instance ended";
    expectNothingLost(db.server(), signIns);
}

// No PgBouncer here: the instances are given both servers' addresses and must find the writable
// one themselves.
TEST_F(Cluster, PrimaryStoppedAndStandbyPromotedUnderLoad) {
    pgtest::Cluster primary;
    pgtest::Database db(primary.server(), pgtest::Database::Schema::Students);
    std::unique_ptr<pgtest::Cluster> standby = pgtest::Cluster::standbyOf(primary);
    // Every commit answered is on the standby too.
    pgtest::exec(primary.server(), "ALTER SYSTEM SET synchronous_standby_names = '*'");
    // ALTER SYSTEM only writes the setting down; the reload puts it into force.
    pgtest::exec(primary.server(), "SELECT pg_reload_conf()");
    for (int i = 0;
         i < 500 && pgtest::queryValue(primary.server(), "SELECT sync_state FROM pg_stat_replication") != "sync"; ++i)
        std::this_thread::sleep_for(20ms);
    // The loop above gives up quietly after 500 tries, so the state is checked again. Without
    // synchronous replication a commit could be answered and yet be missing on the standby, and
    // the check for lost rows at the end would fail for that reason.
    ASSERT_EQ(pgtest::queryValue(primary.server(), "SELECT sync_state FROM pg_stat_replication"), "sync");

    pgtest::Server both = db.server();
    // libpq pairs hosts and ports by position, so the host is written twice, once for each port.
    both.host = "127.0.0.1,127.0.0.1";
    both.port = primary.server().port + "," + standby->server().port;
    // read-write makes libpq pass over a server that accepts only read-only sessions, so the
    // standby is skipped until it is promoted.
    startInstances(both, {{"DB_TARGET_SESSION_ATTRS", "read-write"}});
    cluster::Load load(nginx->port(), 4, "failover");
    ASSERT_TRUE(load.waitFor(30, 60s));

    const Clock::time_point down = Clock::now();
    primary.stopImmediately();
    std::this_thread::sleep_for(1s);
    standby->promote();
    const Clock::time_point promoted = Clock::now();
    for (auto deadline = promoted + 60s; load.succeededAfter(promoted) < 60 && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    std::vector<SignIn> signIns = load.stop();

    std::size_t failed = 0, after = 0;
    Clock::time_point firstAfter = Clock::time_point::max();
    std::vector<std::string> late;
    for (const SignIn& s : signIns) {
        if (s.ok() && s.began > promoted) {
            ++after;
            firstAfter = std::min(firstAfter, s.ended);
        }
        if (s.ok()) continue;
        ++failed;
        if (s.ended < down || s.began > promoted + 1s) late.push_back(s.describe());
    }
    testsupport::figure("no writable server for " + std::to_string(secondsBetween(down, promoted)) +
                        " s: " + cluster::summary(signIns, nginx->log()) + "; first success " +
                        std::to_string(secondsBetween(promoted, firstAfter)) + " s after the promotion");
    EXPECT_GE(after, 60u) << "sign-ins did not resume on the new primary";
    EXPECT_GT(failed, 0u) << "the fault did not show";
    EXPECT_TRUE(late.empty()) << "failed outside the outage: " << joined(late);
    for (const auto& instance : instances) EXPECT_FALSE(instance->wait(0ms)) << "an instance ended";
    // The old primary is down, so the rows are looked for on the promoted standby, which holds the
    // test's database under the same name.
    pgtest::Server now = standby->server();
    now.dbname = db.server().dbname;
    expectNothingLost(now, signIns);
}

}  // namespace
