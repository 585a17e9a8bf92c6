// Faults the running service must survive, each bounded in time: the
// database going away and coming back, a provider that hangs, breaks off or
// answers nonsense, and a browser that leaves in the middle of a callback.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "faults/raw_peer.hpp"
#include "support/service.hpp"
#include "support/signin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fakes::Fault;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// Gives only the beginning of the message, up to the colon. What follows depends on how the
// connection failed, so callers compare with starts_with.
std::string connectFailure(const pgtest::Server& db) {
    return "Database error: failed to connect to `user=" + db.user + " database=" + db.dbname + "`:";
}

// Polls every 20 ms until the predicate holds. It is tested before the clock, so it runs at least
// once, and a success found just after the deadline still counts. A predicate that blocks is not
// interrupted, so the limit bounds the polling and not a single call.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The ASSERT returns from this helper only: it keeps the status from being read off a missing
// answer, while the calling test records the failure and goes on.
void expectServing(int port) {
    auto r = testsupport::profile(port, 5s);
    ASSERT_TRUE(r) << "no answer to the profile";
    EXPECT_EQ(r->status, 200);
}

std::set<std::string> storedEmails(const pgtest::Database& db) {
    std::string all = db.queryValue("SELECT string_agg(qel_email, ',') FROM students");
    std::set<std::string> out;
    for (std::size_t at = 0; at < all.size();) {
        auto comma = all.find(',', at);
        out.insert(all.substr(at, comma - at));
        at = comma == std::string::npos ? all.size() : comma + 1;
    }
    return out;
}

// Four workers sign in without pause while the database cluster is stopped and started. Afterwards
// each recorded answer is matched with the stored rows, so that neither a registration confirmed
// but lost nor an unexplained row goes unnoticed.
TEST(Faults, DatabaseStoppedWhileSignInsRunThenStartedAgain) {
    pgtest::Cluster cluster;
    pgtest::Database db(cluster.server(), pgtest::Database::Schema::Students);
    auto google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
    ServerProcess service(testsupport::serviceEnv(db.server(), *google));
    ASSERT_TRUE(service.waitForOut("Successfully connected to the database\n")) << service.out();
    const int port = service.port();

    struct Outcome {
        std::string code;
        int status;
        std::string body;
    };
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    std::atomic<int> next{0};
    std::atomic<bool> running{true};
    // Also bounds the test when an ASSERT returns early: running is then still true, and the
    // workers being joined end only once the numbers are used up.
    constexpr int kMaxSignIns = 3000;
    auto worker = [&] {
        while (running) {
            // The atomic counter gives each sign-in a number of its own, and so a code and an
            // email of its own. The comparison at the end relies on one row belonging to at most
            // one outcome.
            int n = next++;
            if (n >= kMaxSignIns) return;
            std::string code = "c" + std::to_string(n);
            auto r = testsupport::signIn(port, code, 60s);
            // A status of 0 stands for no answer at all. The final loop accepts only 201 and 500,
            // so a sign-in left unanswered fails the test.
            int status = r ? r->status : 0;
            {
                std::lock_guard lock(mutex);
                outcomes.push_back({code, status, r ? r->body : ""});
            }
            // Failures can come back quickly while the database is down. The pause keeps them from
            // using up the numbers below kMaxSignIns before the restart.
            if (status != 201) std::this_thread::sleep_for(10ms);
        }
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return outcomes.size();
    };
    // Declared after everything the workers use, so on any return the threads are joined before
    // the mutex, the outcomes and the service are destroyed.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
    ASSERT_TRUE(eventually([&] { return count() >= 40; }, 60s));

    cluster.stop();
    std::size_t atStop = count();
    // While the database is down: the connection error's text, and the
    // other routes answered as ever.
    for (int i = 0; i < 5; ++i) {
        auto r = testsupport::signIn(port, "down" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_TRUE(r->body.starts_with(connectFailure(db.server()))) << r->body;
        expectServing(port);
    }
    // The count was taken after the stop, so these further outcomes show that the workers still
    // get answers without a database.
    ASSERT_TRUE(eventually([&] { return count() >= atStop + 20; }, 60s));

    cluster.start();
    auto back = testsupport::signIn(port, "back");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 201) << back->body;
    // Taken after a sign-in has succeeded again. Outcomes from this index on were recorded after
    // the restart and are what afterRestart counts.
    std::size_t atStart = count();
    ASSERT_TRUE(eventually([&] { return count() >= atStart + 40; }, 60s));
    running = false;
    // Clearing the vector joins the threads. From here on outcomes has no writer and is read
    // without the mutex.
    workers.clear();

    // Every 201 has its row; a row without a 201 can only be an insert whose
    // commit reached the server while the answer to it was lost, or a
    // student stored whose session then failed (the next sign-in logs in).
    std::set<std::string> stored = storedEmails(db);
    // Each outcome removes its row from stored, so what is left at the end is a row that no answer
    // accounts for. The "down" sign-ins are not in outcomes and need no entry, since they failed
    // to connect and stored nothing.
    int created = 0, failed = 0, lostCommits = 0, lostSessions = 0, afterRestart = 0;
    for (const auto& o : outcomes) {
        std::string email = o.code + "@qel.edu";
        SCOPED_TRACE(o.code + " " + std::to_string(o.status) + " " + o.body);
        // A 200 would be wrong here too: it is the answer to a returning student, and each
        // worker's code is used once.
        ASSERT_TRUE(o.status == 201 || o.status == 500);
        if (o.status == 201) {
            ++created;
            EXPECT_TRUE(stored.contains(email));
            stored.erase(email);
            continue;
        }
        ++failed;
        EXPECT_TRUE(o.body.starts_with("Database error: ") || o.body.starts_with("Failed to register user: ") ||
                    o.body.starts_with("Failed to create session: "));
        if (o.body.starts_with("Failed to create session: ")) {
            ++lostSessions;
            // erase returns the number of elements removed, so this checks that the row was there
            // and takes it off the list in one step.
            EXPECT_TRUE(stored.erase(email)) << "the student stays when the session fails";
        } else if (stored.erase(email)) {
            ++lostCommits;
            EXPECT_TRUE(o.body.starts_with("Failed to register user: "));
        }
    }
    for (std::size_t i = atStart; i < outcomes.size(); ++i) afterRestart += outcomes[i].status == 201;
    stored.erase("back@qel.edu");
    // The message is evaluated only when the check fails, that is when stored has an element, so
    // begin() is not dereferenced on an empty set.
    EXPECT_TRUE(stored.empty()) << "rows without an answer: " << stored.size() << ", first " << *stored.begin();
    EXPECT_GT(afterRestart, 0);
    testsupport::figure("database stopped and started under load: " + std::to_string(outcomes.size()) + " sign-ins, " +
                        std::to_string(created) + " answered 201, each with its row; " + std::to_string(failed) +
                        " answered 500, " + std::to_string(lostCommits) + " of them after a commit, " +
                        std::to_string(lostSessions) + " after storing the student but not the session; " +
                        std::to_string(afterRestart) + " registered after the restart without restarting the service");
    expectServing(port);
}

// A returning student's session goes to the database with the lookup; the
// backend is ended after the lookup has answered, while the session's
// statement waits for a lock the test holds on the sessions table.
TEST(Faults, ABackendEndedBetweenTheLookupAndTheSessionIsASessionFailure) {
    pgtest::Database db;
    auto google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
    ServerProcess service(testsupport::serviceEnv(db.server(), *google));
    ASSERT_TRUE(service.waitForOut("Successfully connected to the database\n")) << service.out();
    const int port = service.port();
    auto first = testsupport::signIn(port, "ada");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 201) << first->body;

    // A connection of the test's own, because the lock lasts as long as the transaction opened on
    // it.
    PGconn* holder = PQconnectdb(db.dsn().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    // ACCESS EXCLUSIVE conflicts with every other lock mode, so the service's statement on
    // sessions has to wait, while the lookup in students is not held up.
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE"));
    // Runs on another thread because the sign-in cannot finish until this thread has ended the
    // backend it waits on.
    auto answer = std::async(std::launch::async, [port] { return testsupport::signIn(port, "ada"); });
    // Shared by the count and the termination, so both select the same backends. The holder is not
    // among them: it has its lock and waits for none.
    const std::string waiting =
        " FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    // Must come before the termination. Sent too early, pg_terminate_backend would find no waiting
    // backend, and the sign-in would go on waiting for the lock.
    EXPECT_TRUE(eventually([&] { return db.queryValue("SELECT count(*)" + waiting) == "1"; }));
    db.exec("SELECT pg_terminate_backend(pid)" + waiting);
    // The answer is collected while the table is still locked, so the session cannot have been
    // stored by a statement that got through after the ROLLBACK.
    auto ended = answer.get();
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);

    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 500);
    EXPECT_TRUE(ended->body.starts_with("Failed to create session: ")) << ended->body;
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM sessions"), "1") << "only the first sign-in's";
    // The student was stored by the first sign-in, hence 200 here instead of 201. It also shows
    // that the service recovers from the connection it lost.
    auto again = testsupport::signIn(port, "ada");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
}

TEST(Faults, DatabaseDownAtStartUpIsOpenedOnceItIsUp) {
    pgtest::Cluster cluster;
    pgtest::Database db(cluster.server(), pgtest::Database::Schema::Students);
    cluster.stop();
    auto google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
    ServerProcess service(testsupport::serviceEnv(db.server(), *google));
    // Waits until the attempt at start-up has failed, so the requests below meet a service that
    // has never had a connection.
    ASSERT_TRUE(service.waitForOut("Failed to connect to database:")) << service.out();
    const int port = service.port();

    expectServing(port);
    auto early = testsupport::signIn(port, "early");
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 500);
    EXPECT_TRUE(early->body.starts_with(connectFailure(db.server()))) << early->body;

    cluster.start();
    // Past the second in which the last failed attempt is reused, the
    // first callbacks after the database came up race to open it, and
    // share one attempt.
    std::this_thread::sleep_for(1100ms);
    constexpr int kConcurrent = 6;
    // Sized in advance with one element for each thread. The threads write to different elements
    // and the vector does not grow, so no lock is needed.
    std::vector<int> statuses(kConcurrent);
    {
        // The inner block ends the lifetime of these threads: they are joined at its closing
        // brace, before the statuses are read.
        std::vector<std::jthread> browsers;
        for (int i = 0; i < kConcurrent; ++i)
            browsers.emplace_back([&, i] {
                auto r = testsupport::signIn(port, "first" + std::to_string(i));
                statuses[i] = r ? r->status : 0;
            });
    }
    for (int s : statuses) EXPECT_EQ(s, 201);
    auto later = testsupport::signIn(port, "later");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 201);
    // Six concurrent sign-ins and "later" make 7 rows. "early" was refused and must not have left
    // one.
    EXPECT_EQ(db.queryValue("SELECT count(*) FROM students"), std::to_string(kConcurrent + 1));
    testsupport::figure("database down at start-up: " + std::to_string(kConcurrent + 1) +
                        " sign-ins registered once it was up, without restarting the service");
}

// Sends the same request on n connections at once, then reads every answer.
std::vector<int> flood(int port, int n, const std::string& request) {
    // All requests are sent before the first answer is read, so up to n of them are pending in the
    // server together. Statuses come in the order of the connections, with 0 for one that gave no
    // answer within 20 s.
    std::vector<std::unique_ptr<testsupport::RawConnection>> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(std::make_unique<testsupport::RawConnection>(port));
        conns.back()->send(request);
    }
    std::vector<int> statuses;
    for (auto& c : conns) {
        auto r = c->read(false, 20s);
        statuses.push_back(r ? r->status : 0);
    }
    return statuses;
}

// Counts the other connections to the test database. The one that runs this query is left out by
// its pid, or each result would be one too high.
int connectionsTo(const pgtest::Database& db) {
    return std::stoi(db.queryValue(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"));
}

TEST(Faults, AFloodOfProbesSharesOneCheckAndSignInsGoOn) {
    pgtest::Database db;
    // As a server with few connections to spare would refuse the rest.
    db.exec("ALTER DATABASE " + db.server().dbname + " CONNECTION LIMIT 8");
    auto google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
    auto env = testsupport::serviceEnv(db.server(), *google);
    // Below the limit of 8 set on the database, which leaves room for the test's own queries next
    // to the service's four connections.
    env["DB_MAX_OPEN_CONNS"] = "4";
    ServerProcess service(env);
    ASSERT_TRUE(service.waitForOut("Successfully connected to the database\n")) << service.out();

    std::atomic<bool> probing{true};
    std::atomic<int> peak{0}, answered{0}, ready{0};
    std::jthread watch([&] {
        while (probing) {
            // Reading and then storing the maximum is not one atomic step, but this thread is the
            // only writer of peak, so no update is lost.
            peak = std::max(peak.load(), connectionsTo(db));
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<std::jthread> probers;
    for (int round = 0; round < 2; ++round)
        probers.emplace_back([&] {
            // The two probers run side by side with 100 connections each, which makes the 200
            // answers expected below. Adding the comparison counts 1 for each 200 status.
            for (int s : flood(service.port(), 100, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n")) {
                ++answered;
                ready += s == 200;
            }
        });
    // Sign-ins at the same time.
    for (int i = 0; i < 5; ++i) {
        auto r = testsupport::signIn(service.port(), "during" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 201) << r->body;
    }
    // The order matters: the probers are joined first so that the watch covers the whole flood,
    // and probing is cleared before watch.join(), which would otherwise not return.
    probers.clear();
    probing = false;
    watch.join();
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(ready, 200);
    EXPECT_LE(peak, 4) << "connections of the service at once";
}

TEST(Faults, ProbesWhileTheDatabaseIsDownTryItOnceASecond) {
    pgtest::Cluster cluster;
    pgtest::Database db(cluster.server(), pgtest::Database::Schema::Students);
    cluster.stop();
    auto google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
    ServerProcess service(testsupport::serviceEnv(db.server(), *google));
    ASSERT_TRUE(service.waitForOut("Failed to connect to database:")) << service.out();

    const auto start = std::chrono::steady_clock::now();
    // The pauses alone take ten times 250 ms, so the last round begins at least 2.25 s after the
    // first. That leaves time for two more attempts after the one at start-up.
    for (int round = 0; round < 10; ++round) {
        for (int s : flood(service.port(), 20, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n")) EXPECT_EQ(s, 503);
        auto r = testsupport::signIn(service.port(), "down" + std::to_string(round));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        std::this_thread::sleep_for(250ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One attempt at start-up, then at most one a second, each with its
    // pair of console entries.
    const std::string out = service.out();
    std::size_t attempts = 0;
    // Each match is counted and the search resumes one character after its start, so the same
    // entry is not found twice.
    for (std::size_t at = 0; (at = out.find("Failed to connect to database:", at)) != std::string::npos; ++at) {
        ++attempts;
        EXPECT_EQ(out[at - 1], '\n') << "a line of its own:\n" << out;
    }
    EXPECT_GE(attempts, 3u) << out;
    // The cast drops the fraction: after 2.7 s the limit is 2 + 2 = 4 attempts, one at start-up
    // and one for each second begun since.
    EXPECT_LE(attempts, 2 + static_cast<std::size_t>(seconds)) << out;
    // The start-up error, printed once more without a line break, does not
    // run into the next line.
    const auto notReady = out.find("Not ready: ");
    ASSERT_NE(notReady, std::string::npos) << out;
    EXPECT_EQ(out[notReady - 1], '\n') << out;
}

// Gives each test its own database, fake provider and running service, so faults set and rows
// stored in one test do not show in another.
class ProviderFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside the helper returns only from the helper. This macro passes it on,
        // so SetUp stops before it reads the port of a service that may not exist.
        ASSERT_NO_FATAL_FAILURE(testsupport::startService(db, google, service));
        port = service->port();
    }
    // Members are destroyed in reverse order: the service ends first, then the provider and the
    // database it uses.
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<ServerProcess> service;
    int port = 0;
};

TEST_F(ProviderFaults, AHangingProviderHoldsOnlyItsOwnCallbacks) {
    struct Case {
        Fault fault;
        // A function and not a number, because the counter has to be read again while waiting. It
        // reads through google and so must not be called once that is reset.
        std::function<std::size_t()> reached;
        std::string_view failure;  // the answer once the provider goes away
    };
    const Case cases[] = {
        {Fault::HangToken, [&] { return google->tokenRequests(); }, "Token exchange failed: "},
        {Fault::HangUserInfo, [&] { return google->userInfoRequests(); }, "Failed to get user info: "},
    };
    std::vector<std::unique_ptr<testsupport::RawConnection>> hung;
    int answered = 0;
    for (const auto& c : cases) {
        google->set(c.fault);
        // Read before the callback is sent. A count above it shows that the callback has reached
        // the provider and is now held there.
        std::size_t before = c.reached();
        hung.push_back(std::make_unique<testsupport::RawConnection>(port));
        ASSERT_TRUE(hung.back()->send(testsupport::callbackRequest("hang" + std::to_string(hung.size()))));
        ASSERT_TRUE(eventually([&] { return c.reached() > before; }));
        // Twenty rounds for each of the two cases give 40, and each round makes two requests, a
        // profile and a sign-in start. That is why the figure below reports answered * 2.
        for (int i = 0; i < 20; ++i, ++answered) {
            expectServing(port);
            auto r =
                testsupport::request(port, "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 307);
        }
    }
    // Here no answer is the expected result: both callbacks must still be waiting after all the
    // other requests were served.
    for (auto& h : hung) EXPECT_FALSE(h->read(false, 100ms)) << "a hanging callback was answered";

    // Once the provider is gone the held callbacks fail like any other
    // request that got no answer.
    google.reset();
    // The callbacks were added in the order of the cases, so the same index gives the failure text
    // that belongs to each.
    for (std::size_t i = 0; i < hung.size(); ++i) {
        auto r = hung[i]->read(false, 10s);
        ASSERT_TRUE(r) << service->err() << service->out();
        EXPECT_EQ(r->status, 500);
        EXPECT_TRUE(r->body.starts_with(cases[i].failure)) << r->body;
    }
    expectServing(port);
    testsupport::figure("provider hanging on the token and on the user-info request: " + std::to_string(answered * 2) +
                        " other requests answered meanwhile");
}

TEST_F(ProviderFaults, BrokenOrNonsenseAnswersArePlainTextErrors) {
    struct Case {
        Fault fault;
        std::string body;  // prefix
    };
    const Case cases[] = {
        {Fault::CutUserInfo, "Failed to parse user info: unexpected end of JSON input\n"},
        {Fault::HangUpUserInfo, "Failed to get user info: Get \"" + google->userInfoUrl() + "\": "},
        {Fault::HugeUserInfo, "Failed to parse user info: invalid character 'x' looking for beginning of value"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        google->set(c.fault);
        auto r = testsupport::signIn(port, "broken" + std::to_string(n++));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(r->body.starts_with(c.body)) << r->body.substr(0, 300);
        // A normal sign-in after each fault shows that the broken answer left nothing behind that
        // spoils the next callback.
        google->set(Fault::None);
        auto ok = testsupport::signIn(port, "fine" + std::to_string(n));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 201) << ok->body;
    }
    // Only the "fine" sign-ins leave a row, one for each case. A "broken" one that stored a
    // student would raise the count.
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM students"), std::to_string(std::size(cases)));

    // A token endpoint that does not speak HTTP at all.
    faults::RawPeer garbage("\x00\x01garbage \xff\r\n\r\n"s + std::string(1000, '#'));
    auto env = testsupport::serviceEnv(db->server(), *google);
    // Only the token address is replaced, so the failure comes from the peer that does not speak
    // HTTP. This needs a second service, as the settings are given to the process when it starts.
    env["GOOGLE_TOKEN_URL"] = "http://127.0.0.1:" + std::to_string(garbage.port()) + "/token";
    ServerProcess confused(env);
    auto r = testsupport::signIn(confused.port(), "garbage");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("Token exchange failed: Post \"" + env["GOOGLE_TOKEN_URL"] + "\": ")) << r->body;
    expectServing(confused.port());
    testsupport::figure("provider answers cut short, hung up, 32 MiB of nonsense and not HTTP: " +
                        std::to_string(std::size(cases) + 1) + " plain-text errors, the service serving on");
}

TEST_F(ProviderFaults, AUserInfoAnswerOfHundredsOfMegabytesIsReadOnlyToItsLimit) {
    // A first sign-in brings in the memory that any callback needs, so the growth measured later
    // belongs to the large answer.
    ASSERT_EQ(testsupport::signIn(port, "warm")->status, 201);
    const long before = testsupport::residentKiB(service->pid());
    // Starts at the value before, so the difference checked below cannot be negative.
    std::atomic<long> peak = before;
    std::atomic<bool> sampling = true;
    std::jthread sampler([&] {
        // Bounded by the sign-in's own limit below.
        while (sampling) {
            peak = std::max(peak.load(), testsupport::residentKiB(service->pid()));
            std::this_thread::sleep_for(5ms);
        }
    });
    google->set(Fault::EndlessUserInfo);
    auto r = testsupport::signIn(port, "endless", 60s);
    // The sampler is stopped and joined before the ASSERT. An early return with sampling still
    // true would wait for its thread without end.
    sampling = false;
    sampler.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The first megabyte holds no end of the document.
    EXPECT_EQ(r->body, "Failed to parse user info: unexpected end of JSON input\n");
    // Read whole, the answer shows as hundreds of MiB more. What stays is
    // the megabyte kept, the copies decoding makes of it, and the
    // sanitizers' bookkeeping of those: 4 to 7 MiB under AddressSanitizer,
    // about 13 under ThreadSanitizer, whose shadow is four times what the
    // server touches.
    EXPECT_LT(peak - before, 20 * 1024) << "resident KiB before " << before << ", at most " << peak;
    google->set(Fault::None);
    EXPECT_EQ(testsupport::signIn(port, "after")->status, 201);
    testsupport::figure("a 300 MiB user-info answer: resident memory " + std::to_string(before / 1024) +
                        " MiB before, " + std::to_string(peak / 1024) + " MiB at most while it came");
}

TEST_F(ProviderFaults, CallsToGoogleEndAtTheTimeLimit) {
    auto env = testsupport::serviceEnv(db->server(), *google);
    // One second, well below the 10 s the test waits for an answer, so the error has to come from
    // the service's own limit and not from the test giving up.
    env["GOOGLE_TIMEOUT"] = "1";
    ServerProcess limited(env);
    ASSERT_TRUE(limited.waitForOut("Successfully connected to the database\n")) << limited.out();
    const struct {
        Fault fault;
        std::string body;
    } cases[] = {
        {Fault::HangToken, "Token exchange failed: Post \"" + google->tokenUrl() + "\": timed out after 1s\n"},
        {Fault::HangUserInfo, "Failed to get user info: Get \"" + google->userInfoUrl() + "\": timed out after 1s\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        google->set(c.fault);
        auto r = testsupport::signIn(limited.port(), "late" + std::to_string(n++), 10s);
        ASSERT_TRUE(r) << "no answer within 10 s";
        EXPECT_EQ(r->status, 500);
        // Compared whole, unlike most errors here: the text names the method, the address and the
        // limit and ends in a line break.
        EXPECT_EQ(r->body, c.body);
    }
    google->set(Fault::None);
    EXPECT_EQ(testsupport::signIn(limited.port(), "in-time")->status, 201);
}

// A name from the document that reaches the database log (here through an
// insert that fails) cannot forge a line there or reach the terminal raw.
TEST_F(ProviderFaults, ControlBytesFromTheDocumentReachTheLogEscaped) {
    // This row already holds the id but has a different email. The sign-in therefore goes on to
    // insert the student and fails on the duplicate key, which puts the name into the log.
    db->exec("INSERT INTO students (id, qel_email, name) VALUES ('id-forger', 'someone@qel.edu', 'Someone')");
    // In the raw string these are JSON escapes, not control bytes. They become an escape
    // character, a line break and a delete only when the service decodes the document.
    google->setName("forger", R"(Eve\u001b[2J\r\n2024/01/01 00:00:00 forged\u007f)");
    auto r = testsupport::signIn(port, "forger");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(r->body.starts_with("Failed to register user: ERROR: duplicate key value")) << r->body;
    const std::string out = service->out();
    // Raw again, so it looks for the visible text: the byte 1b must appear as the four characters
    // \x1b. The two checks after it use ordinary literals and look for the real bytes.
    EXPECT_NE(out.find(R"('Eve\x1b[2J\x0d\x0a2024/01/01 00:00:00 forged\x7f')"), std::string::npos) << out;
    EXPECT_EQ(out.find("Eve\x1b"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n2024/01/01 00:00:00 forged"), std::string::npos) << out;
}

TEST_F(ProviderFaults, ABrowserThatLeavesMidCallbackIsStillRegistered) {
    google->set(Fault::SlowToken);
    {
        // The block sets the moment of leaving: the connection closes when browser is destroyed at
        // its end, after the provider has seen the token request.
        testsupport::RawConnection browser(port);
        ASSERT_TRUE(browser.send(testsupport::callbackRequest("leaver")));
        ASSERT_TRUE(eventually([&] { return google->tokenRequests() == 1; }));
    }  // the browser goes while the token is on its way
    // There is no connection left to receive an answer, so the stored row is what shows that the
    // callback ran to its end.
    EXPECT_TRUE(eventually([&] {
        return db->queryValue("SELECT count(*) FROM students WHERE qel_email = 'leaver@qel.edu'") == "1";
    })) << service->out();
    EXPECT_TRUE(service->waitForOut("Registering New User\n"));
    expectServing(port);
    testsupport::figure("browser gone in the middle of a callback: its registration completed");
}

}  // namespace
