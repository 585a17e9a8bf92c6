// The lookups of sessions as the checks make them, against the real
// server: a loop's concurrent lookups in one statement, each answered with
// its own session, and a statement that fails failing each of its batch.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "internal/handlers/initHandler.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "orm/db.hpp"
#include "support/pg.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using handlers::Handler;
using handlers::SessionOrError;
using handlers::TokenHash;

// Gives each test a database with known students and sessions, and a batcher whose statements are
// counted. Lookups are coroutines spawned on io_, so nothing happens until a test runs io_; each
// one that ends stores its answer and raises answered_.
class SessionLookups : public ::testing::Test {
protected:
    // Each session differs from a live one in a single respect. In the rows, e is the time left
    // and l the time since last seen: 'ada-idle' has an hour left but was last seen an hour ago,
    // 'ada-expired' ended a second ago, and 'cyd' is in date but belongs to a deleted student. The
    // SQL hashes the token's characters with SHA-256, which must agree with hashToken or no lookup
    // finds its row.
    void SetUp() override {
        db_.exec(
            "INSERT INTO students (id, name, qel_email, deleted_at) VALUES ('ada', 'Ada', 'ada@qel.edu', NULL), "
            "('bob', 'Bob', 'bob@qel.edu', NULL), ('cyd', 'Cyd', 'cyd@qel.edu', now())");
        // A session of each kind, named by its token.
        db_.exec(
            "INSERT INTO sessions (token_hash, student_id, created_at, expires_at, last_seen_at) "
            "SELECT sha256(convert_to(t, 'UTF8')), s, now() - interval '2 hours', now() + e, now() - l "
            "FROM (VALUES ('ada', 'ada', interval '1 hour', interval '1 minute'), "
            "('bob', 'bob', interval '1 hour', interval '1 minute'), "
            "('ada-idle', 'ada', interval '1 hour', interval '1 hour'), "
            "('ada-expired', 'ada', interval '-1 second', interval '1 minute'), "
            "('cyd', 'cyd', interval '1 hour', interval '1 minute')) AS v(t, s, e, l)");
        auto opened = testsupport::run(io_, orm::Open(db_.dsn()));
        ASSERT_TRUE(opened) << opened.error().text;
        orm_ = *opened;
    }

    // A loop's lookups, counting the statements they take.
    std::unique_ptr<Handler::SessionLookups> lookups(std::int64_t idleTimeout) {
        // The function keeps a pointer to the fixture and a copy of the idle time-out, so the
        // batcher may outlive this call but not the fixture.
        return std::make_unique<Handler::SessionLookups>(Handler::kSessionLookupBatch,
                                                         [this, idleTimeout](std::span<const TokenHash> hashes) {
                                                             // Counted when the batcher asks for a statement, not
                                                             // when one succeeds, so failed statements count as
                                                             // well.
                                                             ++statements_;
                                                             return handlers::findSessions(*orm_, hashes, idleTimeout);
                                                         });
    }

    // Starts a lookup of each hash at once; their answers land in answers.
    void startAll(Handler::SessionLookups& batcher, const std::vector<TokenHash>& hashes,
                  std::vector<SessionOrError>& answers) {
        // Sized before the first lookup starts, since the completions write by index through a
        // reference; the vector must not be resized or destroyed while lookups are pending. A
        // lookup that never ends leaves "no answer" behind.
        answers.assign(hashes.size(), std::unexpected(orm::Error{"no answer"}));
        for (std::size_t i = 0; i < hashes.size(); ++i)
            boost::asio::co_spawn(io_, batcher.get(hashes[i]), [&, i](std::exception_ptr, SessionOrError found) {
                answers[i] = std::move(found);
                ++answered_;
            });
    }

    // The order matters at the end of a test: members are destroyed last to first, so orm_ is
    // released before the io_ it was opened on, and both before the database.
    pgtest::Database db_;
    boost::asio::io_context io_;
    std::shared_ptr<orm::DB> orm_;
    int statements_ = 0;
    // Atomic because the test of failures reads it on its own thread while another runs the loop.
    std::atomic<std::size_t> answered_{0};
};

TEST_F(SessionLookups, ALoopsConcurrentLookupsGoTogetherEachAnsweredWithItsOwnSession) {
    struct Case {
        const char* token;
        const char* student;           // live without an idle time-out; "" when not
        const char* studentWhenIdled;  // with one of 30 minutes
    };
    const Case cases[] = {
        {"ada", "ada", "ada"}, {"bob", "bob", "bob"}, {"ada-idle", "ada", ""}, {"ada-expired", "", ""},
        {"cyd", "", ""},       {"unknown", "", ""},   {"ada", "ada", "ada"},  // the same session twice in one batch
    };
    // Past the bound of a statement, the rest go in the next.
    constexpr std::size_t kUnknown = 300;
    std::vector<TokenHash> hashes;
    for (const Case& c : cases) hashes.push_back(handlers::hashToken(c.token));
    for (std::size_t i = 0; i < kUnknown; ++i) hashes.push_back(handlers::hashToken("no such " + std::to_string(i)));
    // The first lookup finds nothing under way and goes alone; the others gather behind it and are
    // divided by the bound, rounded up. There are 7 + 300 = 307 hashes, so a bound of 100 would
    // give 1 + 4 = 5 statements for the 306 that remain.
    const int expectedStatements =
        1 + static_cast<int>((hashes.size() - 1 + Handler::kSessionLookupBatch - 1) / Handler::kSessionLookupBatch);

    // Zero turns the idle time-out off. With 1800 seconds 'ada-idle', unseen for 3600, is no
    // longer found, while sessions seen a minute ago still are.
    for (const std::int64_t idle : {std::int64_t{0}, std::int64_t{1800}}) {
        SCOPED_TRACE(idle);
        statements_ = 0;
        auto batcher = lookups(idle);
        std::vector<SessionOrError> answers;
        startAll(*batcher, hashes, answers);
        // An io_context that ran out of work stays stopped, as it is after the opening and after
        // the first round; without the restart run_for would return at once.
        io_.restart();
        io_.run_for(testsupport::kRunLimit);
        // Reading the count also resets it for the next round. A lookup that hangs shows up here
        // once the run limit has passed, instead of blocking the test.
        ASSERT_EQ(answered_.exchange(0), hashes.size());
        EXPECT_EQ(statements_, expectedStatements) << "the first alone, then the rest at most a bound at a time";
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const std::string token = i < std::size(cases) ? cases[i].token : "unknown " + std::to_string(i);
            SCOPED_TRACE(token);
            const std::string want =
                i >= std::size(cases) ? "" : (idle > 0 ? cases[i].studentWhenIdled : cases[i].student);
            if (want.empty()) {
                ASSERT_FALSE(answers[i]);
                EXPECT_TRUE(answers[i].error().is(orm::ErrRecordNotFound)) << answers[i].error().text;
            } else {
                ASSERT_TRUE(answers[i]) << answers[i].error().text;
                // Comparing the student of each answer catches a batch that hands its rows back in
                // the wrong order.
                EXPECT_EQ(answers[i]->StudentID, want);
                EXPECT_EQ(answers[i]->Email, want + "@qel.edu");
                EXPECT_NE(answers[i]->ExpiresAt, record::Time{});
            }
        }
    }
}

// The lookups wait for a lock the test holds; the backend of each batch
// is ended while it waits.
TEST_F(SessionLookups, AFailedStatementFailsEveryLookupOfItsBatchWithItsError) {
    // A connection of its own, apart from the lookups'. Its transaction stays open, and the ACCESS
    // EXCLUSIVE lock blocks even a plain SELECT until the ROLLBACK below.
    PGconn* holder = PQconnectdb(db_.dsn().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE"));

    auto batcher = lookups(0);
    const std::vector<TokenHash> hashes{handlers::hashToken("ada"), handlers::hashToken("bob"),
                                        handlers::hashToken("unknown"), handlers::hashToken("ada")};
    std::vector<SessionOrError> answers;
    startAll(*batcher, hashes, answers);
    io_.restart();
    // The loop needs a thread because this one has to end the waiting backends meanwhile.
    // Everything is spawned before the thread starts, so the batcher is used from one thread at a
    // time.
    std::jthread loop([this] { io_.run_for(testsupport::kRunLimit); });
    // One round is not enough: the second statement starts only after the first has failed, and
    // has to be caught waiting in its turn. The bound of 3000 rounds of 10 ms gives up after some
    // 30 seconds.
    for (int i = 0; i < 3000 && answered_ < hashes.size(); ++i) {
        // Only backends waiting for a lock in this database are ended. The holder has its lock and
        // is idle, and the connection that runs this query is not waiting either, so both survive.
        db_.exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
            "wait_event_type = 'Lock'");
        std::this_thread::sleep_for(10ms);
    }
    // Joined before the answers are read, as the loop's thread writes them. The lock is released
    // only afterwards, since a statement still waiting would otherwise succeed, and before the
    // assertions, which may leave the test early.
    loop.join();
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);

    ASSERT_EQ(answered_, hashes.size());
    EXPECT_EQ(statements_, 2) << "the first alone, then the rest together";
    for (const SessionOrError& a : answers) {
        ASSERT_FALSE(a);
        // A failed statement must not look like a session that does not exist, not even for the
        // token that has none.
        EXPECT_FALSE(a.error().is(orm::ErrRecordNotFound));
        EXPECT_NE(a.error().text.find("terminating connection due to administrator command"), std::string::npos)
            << a.error().text;
    }
    // The first answer comes from a statement of its own, so the comparison begins with the
    // second, which leads the shared batch.
    for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i].error().text, answers[1].error().text);
}

}  // namespace
