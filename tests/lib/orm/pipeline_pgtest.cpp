// Statements sent together in one round trip, against the real server:
// what each answers, what a failure undoes and skips, and a backend ended
// between them.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "internal/models/student.hpp"
#include "orm/db.hpp"
#include "support/pg.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
using models::Student;
using testsupport::run;

// Tests that loop over this hold both ways of sending a statement to the same answers.
constexpr orm::Statements kForms[] = {orm::Statements::Named, orm::Statements::Unnamed};

std::string formName(orm::Statements form) {
    return form == orm::Statements::Named ? "named" : "unnamed";
}

// Each test gets a fixture of its own, so a new database and a new loop. Pools are opened and
// pipelines run on the same io_, while db_ is used directly to prepare rows and to see what was
// really committed.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // The primary key is what lets a test provoke a failure: a second row with the same key is
        // refused with SQLSTATE 23505.
        db_.exec("CREATE TABLE pairs (key text PRIMARY KEY, value text)");
        // The one student that lookups find, and whose id is taken when a test creates "s1" again.
        db_.exec("INSERT INTO students (id, name, qel_email) VALUES ('s1', 'Ada', 'ada@qel.edu')");
    }
    // A failed open is recorded and gives null, because a function that returns a value cannot use
    // ASSERT. Callers must check the pointer before using it.
    std::shared_ptr<orm::DB> open(orm::Statements form) {
        auto opened = run(io_, orm::Open(db_.dsn(), {.statements = form}));
        if (!opened) ADD_FAILURE() << opened.error().text;
        return opened.value_or(nullptr);
    }
    // Run is called on an rvalue, so the pipeline is spent: callers move theirs in and build
    // another for the next round trip. The results come in the order the statements were added.
    std::vector<orm::Result> runAll(orm::Pipeline p) { return run(io_, std::move(p).Run()); }

    pgtest::Database db_;
    boost::asio::io_context io_;
};

TEST_F(Pipeline, EachStatementAnswersAsItWouldAloneInEitherForm) {
    for (orm::Statements form : kForms) {
        SCOPED_TRACE(formName(form));
        db_.exec("DELETE FROM pairs");
        auto orm = open(form);
        ASSERT_TRUE(orm);
        // Twice: named statements are prepared in the first round trip and
        // reused in the second.
        for (const std::string key : {"k1", "k2"}) {
            Student ada, nobody;
            // A value First must leave alone when it finds no row, checked after the run.
            nobody.Name = "untouched";
            // No row count is -1, so a statement that changed 0 rows can be told from one that
            // never wrote its count.
            std::int64_t inserted = -1, again = -1;
            orm::Pipeline p = orm->Pipeline();
            p.First(orm->Where("qel_email = ?", "ada@qel.edu"), ada);
            // Student s1 exists, so this inserts one row, for example ('k1', 'Ada'). The last
            // statement asks for id "none" and selects nothing: it succeeds with 0 rows, and "k1x"
            // is never stored.
            p.Exec(orm->Raw("INSERT INTO pairs SELECT ?, name FROM students WHERE id = ?", key, "s1"), inserted);
            p.First(orm->Where("qel_email = ?", "nobody@qel.edu"), nobody);
            p.Exec(orm->Raw("INSERT INTO pairs SELECT ?, name FROM students WHERE id = ?", key + "x", "none"), again);
            testsupport::StdoutCapture out;
            auto results = runAll(std::move(p));
            ASSERT_EQ(results.size(), 4u);
            EXPECT_TRUE(results[0]) << results[0].error().text;
            EXPECT_EQ(ada.ID, "s1");
            EXPECT_EQ(ada.Name, "Ada");
            EXPECT_TRUE(results[1]);
            EXPECT_EQ(inserted, 1);
            // A miss is an error for its caller but not for the server, so it neither undoes the
            // insert before it nor skips the statement after it.
            ASSERT_FALSE(results[2]);
            EXPECT_TRUE(results[2].error().is(orm::ErrRecordNotFound));
            EXPECT_EQ(nobody.Name, "untouched");
            EXPECT_TRUE(results[3]);
            EXPECT_EQ(again, 0);
            // The miss is logged as First logs it, with its statement.
            EXPECT_NE(out.text().find("record not found"), std::string::npos) << out.text();
            // The log shows the argument in place of its question mark.
            EXPECT_NE(out.text().find("qel_email = 'nobody@qel.edu'"), std::string::npos) << out.text();
            EXPECT_EQ(db_.queryValue("SELECT value FROM pairs WHERE key = '" + key + "'"), "Ada");
        }
        EXPECT_EQ(orm->Stats().open, 1u) << "one connection served both";
    }
}

// The three inserts share one transaction, and the middle one breaks it.
TEST_F(Pipeline, AFailureUndoesTheStatementsBeforeItAndSkipsTheRest) {
    for (orm::Statements form : kForms) {
        SCOPED_TRACE(formName(form));
        db_.exec("DELETE FROM pairs; INSERT INTO pairs VALUES ('taken', 'v')");
        auto orm = open(form);
        ASSERT_TRUE(orm);
        std::int64_t first = -1, failed = -1, skipped = -1;
        orm::Pipeline p = orm->Pipeline();
        p.Exec(orm->Raw("INSERT INTO pairs VALUES (?, ?)", "new", "v"), first);
        p.Exec(orm->Raw("INSERT INTO pairs VALUES (?, ?)", "taken", "dup"), failed);
        p.Exec(orm->Raw("INSERT INTO pairs VALUES (?, ?)", "after", "v"), skipped);
        testsupport::StdoutCapture out;
        auto results = runAll(std::move(p));
        ASSERT_EQ(results.size(), 3u);
        // The first statement still reports success, as it had answered before the failure,
        // although its row is gone. A caller must look at all the results before relying on one of
        // them.
        EXPECT_TRUE(results[0]);
        ASSERT_FALSE(results[1]);
        EXPECT_TRUE(results[1].error().text.ends_with("(SQLSTATE 23505)")) << results[1].error().text;
        ASSERT_FALSE(results[2]);
        // ErrNotRun sets a skipped statement apart from one that the server refused, and its count
        // stays unwritten.
        EXPECT_TRUE(results[2].error().is(orm::ErrNotRun)) << results[2].error().text;
        EXPECT_EQ(skipped, -1);
        // Had the first insert survived, "new" would be listed beside "taken".
        EXPECT_EQ(db_.queryValue("SELECT string_agg(key, ',') FROM pairs"), "taken") << "the first was undone";
        // Only the failure is logged: the statement skipped did not run.
        EXPECT_NE(out.text().find("INSERT INTO pairs VALUES ('taken', 'dup')"), std::string::npos) << out.text();
        EXPECT_EQ(out.text().find("'after'"), std::string::npos) << out.text();

        // The connection is fit for the next statements.
        Student ada;
        orm::Pipeline next = orm->Pipeline();
        next.First(orm->Where("qel_email = ?", "ada@qel.edu"), ada);
        auto later = runAll(std::move(next));
        EXPECT_TRUE(later[0]) << later[0].error().text;
        EXPECT_EQ(orm->Stats().open, 1u);
    }
}

// An insert added by Create has its transaction to itself: its failure
// undoes nothing before it and skips nothing after it.
TEST_F(Pipeline, ACreateIsInATransactionOfItsOwn) {
    struct Case {
        std::string id;
        bool stored;
    };
    // For "s2" the insert succeeds; for "s1" it meets the student from SetUp and fails on the
    // duplicate id.
    const Case cases[] = {{"s2", true}, {"s1", false}};  // s1 is taken
    for (orm::Statements form : kForms) {
        auto orm = open(form);
        ASSERT_TRUE(orm);
        for (const Case& c : cases) {
            SCOPED_TRACE(formName(form) + " " + c.id);
            // Undoes what the previous case or form stored, keeping s1, so that each round starts
            // from the same rows.
            db_.exec("DELETE FROM pairs; DELETE FROM students WHERE id <> 's1'");
            Student grace;
            grace.ID = c.id;
            grace.Name = "Grace";
            grace.QELEmail = "grace@qel.edu";
            std::int64_t before = -1, after = -1;
            orm::Pipeline p = orm->Pipeline();
            p.Exec(orm->Raw("INSERT INTO pairs VALUES (?, ?)", "before", "v"), before);
            p.Create(grace);
            // Reads the student the Create was for, which shows what was in the table by then:
            // Grace for "s2", just inserted, and Ada for "s1", whose row the failed insert left as
            // it was.
            p.Exec(orm->Raw("INSERT INTO pairs SELECT 'after', name FROM students WHERE id = ?", c.id), after);
            testsupport::StdoutCapture out;
            auto results = runAll(std::move(p));
            ASSERT_EQ(results.size(), 3u);
            EXPECT_TRUE(results[0]);
            EXPECT_EQ(results[1].has_value(), c.stored) << (results[1] ? "" : results[1].error().text);
            EXPECT_TRUE(results[2]) << results[2].error().text;
            EXPECT_EQ(after, 1);
            EXPECT_EQ(db_.queryValue("SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM pairs"),
                      c.stored ? "after=Grace,before=v" : "after=Ada,before=v");
            if (c.stored) {
                // Filled as db.Create fills it: the times it wrote.
                EXPECT_NE(grace.CreatedAt, record::Time{});
                EXPECT_EQ(db_.queryValue("SELECT name FROM students WHERE id = 's2'"), "Grace");
            } else {
                EXPECT_TRUE(results[1].error().text.ends_with("(SQLSTATE 23505)")) << results[1].error().text;
                EXPECT_EQ(grace.CreatedAt, record::Time{}) << "left as it was";
                EXPECT_NE(out.text().find("[rows:0]"), std::string::npos) << out.text();
            }
        }
    }
}

// The second statement waits for a lock the test holds; its backend is
// ended while it waits, after the first has answered.
TEST_F(Pipeline, ABackendEndedBetweenTheStatementsFailsTheOnesAfterAsTheConnectionDid) {
    auto orm = open(orm::Statements::Named);
    ASSERT_TRUE(orm);
    // A connection outside the pool, since the lock lasts only as long as its transaction stays
    // open while the pool and db_ work beside it.
    PGconn* holder = PQconnectdb(db_.dsn().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
    // This lock mode conflicts with the insert into pairs but not with the lookup in students, so
    // the first statement answers and the second waits.
    PQclear(PQexec(holder, "BEGIN; LOCK TABLE pairs IN ACCESS EXCLUSIVE MODE"));

    Student ada;
    std::int64_t inserted = -1;
    orm::Pipeline p = orm->Pipeline();
    p.First(orm->Where("qel_email = ?", "ada@qel.edu"), ada);
    p.Exec(orm->Raw("INSERT INTO pairs VALUES (?, ?)", "k", "v"), inserted);
    // Hands the results from the loop's thread to the test's thread.
    std::promise<std::vector<orm::Result>> done;
    boost::asio::co_spawn(io_, std::move(p).Run(),
                          [&](std::exception_ptr, std::vector<orm::Result> r) { done.set_value(std::move(r)); });
    io_.restart();
    // The loop needs a thread of its own, because this one goes on to watch for the wait and end
    // the backend. The restart must come first: a stopped io_context would return from run at
    // once.
    std::jthread loop([this] { io_.run(); });

    // Matches the waiting insert and not the holder, whose lock is already granted. The same
    // condition then picks the backend to end.
    const std::string waiting =
        " FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    std::string found;
    // Polls up to 1000 times, 10 ms apart: about ten seconds before giving up.
    for (int i = 0; i < 1000 && found != "1"; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        found = db_.queryValue("SELECT count(*)" + waiting);
    }
    ASSERT_EQ(found, "1");
    db_.exec("SELECT pg_terminate_backend(pid)" + waiting);
    auto results = done.get_future().get();
    // Once joined, no other thread runs io_, so it can be restarted and run from this one below.
    loop.join();
    // The lock must go before the retry below, which inserts into the same table and would
    // otherwise wait on it.
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);

    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]) << results[0].error().text;
    EXPECT_EQ(ada.ID, "s1");
    ASSERT_FALSE(results[1]);
    // This statement was under way when the backend ended, so it carries the server's own reason
    // and not the mark of a skipped one.
    EXPECT_FALSE(results[1].error().is(orm::ErrNotRun));
    EXPECT_NE(results[1].error().text.find("terminating connection due to administrator command"), std::string::npos)
        << results[1].error().text;
    EXPECT_EQ(inserted, -1);

    // The broken connection is not handed out again.
    io_.restart();
    std::int64_t later = -1;
    orm::Pipeline again = orm->Pipeline();
    // The same key as before: success also shows that the interrupted insert left no row, or this
    // would be a duplicate.
    again.Exec(orm->Raw("INSERT INTO pairs VALUES (?, ?)", "k", "v"), later);
    auto retried = runAll(std::move(again));
    EXPECT_TRUE(retried[0]) << retried[0].error().text;
    EXPECT_EQ(later, 1);
}

}  // namespace
