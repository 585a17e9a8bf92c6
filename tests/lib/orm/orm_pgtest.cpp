// The lookup and the insert against the real server.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <thread>

#include "internal/models/student.hpp"
#include "orm/db.hpp"
#include "support/orm_log.hpp"
#include "support/pg.hpp"
#include "support/run.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono;
using models::Student;
using testsupport::masked;
using testsupport::run;

// The statement as the log shows it, with %s where the quoted email goes. The tests supply just
// the first condition; the soft-delete condition, the order and the limit are added by First.
constexpr const char* kSelect =
    R"(SELECT * FROM "students" WHERE qel_email = %s AND "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT 1)";

std::string at(const std::source_location& loc) {
    return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

// The literal must come with its quotes, since it replaces the two characters of %s as it stands.
std::string selectFor(const std::string& emailLiteral) {
    std::string sql = kSelect;
    return sql.replace(sql.find("%s"), 2, emailLiteral);
}

// The apostrophe in the name is deliberate input for quoting: it has to reach the table unchanged
// and appear doubled in a logged statement. The times are left unset for Create to fill.
Student sample(std::string id, std::string email) {
    Student s;
    s.ID = std::move(id);
    s.Name = "Ada O'Neil";
    s.QELNetId = "ao1";
    s.QELEmail = std::move(email);
    s.ProfilePic = "https://pics/ada";
    s.VerifiedEmail = true;
    return s;
}

// Gives each test a database of its own and an orm::DB opened on it. The helpers start a statement
// on io_ and hand back its result, so a test can be written as plain sequential code.
class Orm : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = run(io_, orm::Open(db_.dsn()));
        // A fatal failure here keeps the test body from running with an empty orm_.
        ASSERT_TRUE(opened) << opened.error().text;
        orm_ = *opened;
    }

    // The default location is evaluated where the helper is called, so a log entry names the
    // test's line rather than this one. The coroutine's captures are references, which hold
    // because run returns its result before the lambda and the arguments go away.
    orm::Result first(Student& s, const std::string& email,
                      std::source_location loc = std::source_location::current()) {
        return run(io_, [&]() -> net::Task<orm::Result> {
            co_return co_await orm_->Where("qel_email = ?", email).First(s, loc);
        }());
    }
    orm::Result create(Student& s, std::source_location loc = std::source_location::current()) {
        return run(io_, orm_->Create(s, loc));
    }

    // Members are destroyed in reverse order: the orm::DB goes first, then the context its
    // connections run on, and the database last.
    pgtest::Database db_;
    boost::asio::io_context io_;
    std::shared_ptr<orm::DB> orm_;
};

TEST_F(Orm, LookupFindsTheLiveRowByEmail) {
    db_.exec(
        "INSERT INTO students VALUES ('s1', '2024-03-05 06:07:08.123456+00', '2024-03-06 00:00:00+00', NULL, "
        "'Ada', 'ada1', 'ada@qel.edu', 'pic', true), "
        "('s2', now(), now(), NULL, 'Bob', 'bob1', 'bob@qel.edu', '', false)");
    Student s;
    // This ID belongs to the base class and is distinct from Student's own ID, which holds the
    // column. Setting it to 9 shows whether a lookup starts from a fresh record or writes over the
    // old one.
    s.BaseModel::ID = 9;
    testsupport::StdoutCapture out;
    auto found = first(s, "ada@qel.edu");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(s.ID, "s1");
    EXPECT_EQ(s.Name, "Ada");
    EXPECT_EQ(s.QELNetId, "ada1");
    EXPECT_EQ(s.QELEmail, "ada@qel.edu");
    EXPECT_EQ(s.ProfilePic, "pic");
    EXPECT_TRUE(s.VerifiedEmail);
    EXPECT_EQ(s.CreatedAt, sys_days{year{2024} / 3 / 5} + 6h + 7min + 8s + 123456us);
    EXPECT_EQ(s.UpdatedAt, sys_days{year{2024} / 3 / 6});
    EXPECT_FALSE(s.DeletedAt.valid);
    EXPECT_EQ(s.BaseModel::ID, 0u) << "a fresh record is filled";
    // Slow statements are filtered out so that a loaded machine does not fail the test.
    EXPECT_EQ(testsupport::withoutSlowStatements(out.text()), "") << "a success is not logged, unless slow";
}

TEST_F(Orm, MissIsNotFoundAndLoggedOnce) {
    Student s;
    s.Name = "untouched";
    testsupport::StdoutCapture out;
    // Taken here and passed on, so the expected entry can name the very position the log should
    // show.
    auto here = std::source_location::current();
    auto found = first(s, "nobody@qel.edu", here);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(orm::ErrRecordNotFound));
    EXPECT_EQ(found.error().text, "record not found");
    EXPECT_EQ(s.Name, "untouched");
    // The time stamp and the duration vary from run to run, so they are masked; the rest is
    // compared whole, which also rules out a second entry.
    EXPECT_EQ(masked(out.text()), "\r\n<stamp> \x1b[31;1m" + at(here) +
                                      " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[<ms>] \x1b[34;1m[rows:0]\x1b[0m " +
                                      selectFor("'nobody@qel.edu'") + "\n");
}

TEST_F(Orm, SoftDeletedRowIsNeverFound) {
    // The third now() fills deleted_at, which makes the row soft-deleted: hidden from lookups but
    // still in the table and its unique indexes.
    db_.exec("INSERT INTO students VALUES ('s1', now(), now(), now(), 'Ada', 'ada1', 'ada@qel.edu', '', true)");
    Student s;
    auto found = first(s, "ada@qel.edu");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().is(orm::ErrRecordNotFound));

    // Treated as new, the student's insert then meets the old row's key.
    Student again = sample("s1", "ada@qel.edu");
    auto created = create(again);
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().text.find("(SQLSTATE 23505)"), std::string::npos) << created.error().text;
}

// Uses its own table without unique constraints, so that several live rows can share an email.
// They are inserted as c, a, b, so neither the first nor the last row inserted is the expected
// one.
TEST(OrmNoUniqueEmail, SeveralLiveRowsGiveTheSmallestId) {
    pgtest::Database db(pgtest::Database::Schema::Empty);
    db.exec(
        "CREATE TABLE students (id text, created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
        "name text, qel_net_id text, qel_email text, profile_pic text, verified_email boolean, extra int);"
        "INSERT INTO students (id, name, qel_email, extra) VALUES ('c', 'C', 'x@qel.edu', 1), ('a', 'A', "
        "'x@qel.edu', 2), ('b', 'B', 'x@qel.edu', 3)");
    boost::asio::io_context io;
    auto opened = run(io, orm::Open(db.dsn()));
    ASSERT_TRUE(opened) << opened.error().text;
    Student s;
    auto found = run(io, [&]() -> net::Task<orm::Result> {
        co_return co_await (*opened)->Where("qel_email = ?", "x@qel.edu").First(s);
    }());
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(s.ID, "a");
    EXPECT_EQ(s.Name, "A") << "NULL columns and the unknown column leave the rest alone";
    EXPECT_FALSE(s.VerifiedEmail);
}

TEST_F(Orm, CreateStoresTheRecordAndWritesBackItsTimes) {
    Student s = sample("s1", "ada@qel.edu");
    // Taken before the insert as a lower limit for the times that Create sets.
    auto before = system_clock::now();
    testsupport::StdoutCapture out;
    auto created = create(s);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(testsupport::withoutSlowStatements(out.text()), "");
    EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
    // The server keeps microseconds while the clock may be finer. If the clock read .123456789 and
    // the record held .123456, comparing without the floor would fail although nothing is wrong.
    EXPECT_GE(s.CreatedAt, floor<microseconds>(before));
    EXPECT_EQ(db_.queryValue("SELECT count(*) FROM students WHERE created_at = updated_at AND deleted_at IS NULL "
                             "AND id = 's1' AND name = 'Ada O''Neil' AND qel_net_id = 'ao1' AND verified_email "
                             "AND profile_pic = 'https://pics/ada'"),
              "1");

    Student back;
    ASSERT_TRUE(first(back, "ada@qel.edu"));
    // Equality holds only if Create wrote back a time already cut to the precision the column
    // stores.
    EXPECT_EQ(back.CreatedAt, s.CreatedAt) << "the record holds what is stored";
    EXPECT_EQ(back.ID, s.ID);
}

// An empty string is an ordinary value here: it is stored as '' and not turned into NULL, and no
// id is made up for it.
TEST_F(Orm, CreateWithEmptyIdStoresTheEmptyKey) {
    Student s = sample("", "anon@qel.edu");
    s.Name = "";
    auto created = create(s);
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(s.ID, "");
    EXPECT_EQ(
        db_.queryValue("SELECT count(*) FROM students WHERE id = '' AND name = '' AND qel_email = 'anon@qel.edu'"),
        "1");
}

TEST_F(Orm, FailedCreateIsTheServersErrorAndIsLogged) {
    Student first = sample("s1", "ada@qel.edu");
    ASSERT_TRUE(create(first));
    // The id differs and the email repeats, so it is the email's unique constraint that refuses
    // the row.
    Student dup = sample("s2", "ada@qel.edu");
    Student unchanged = dup;

    testsupport::StdoutCapture out;
    auto here = std::source_location::current();
    auto created = create(dup, here);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text,
              "ERROR: duplicate key value violates unique constraint \"students_qel_email_key\" (SQLSTATE 23505)");
    EXPECT_EQ(dup.CreatedAt, unchanged.CreatedAt) << "a failed insert leaves the record alone";
    // A pattern rather than a fixed text, because the two times among the values come from the
    // clock. regex_match must cover the whole log, so this also proves that there is exactly one
    // entry.
    static const std::regex entry(
        "\r\n<stamp> \x1b\\[31;1m[^ ]+:[0-9]+ \x1b\\[35;1mERROR: duplicate key [^\n]+\n\x1b\\[0m\x1b\\[33m\\[<ms>\\] "
        "\x1b\\[34;1m\\[rows:0\\]\x1b\\[0m INSERT INTO \"students\" "
        "\\(\"id\",\"created_at\",\"updated_at\",\"deleted_at\",\"name\",\"qel_net_id\",\"qel_email\",\"profile_pic\","
        "\"verified_email\"\\) VALUES \\('s2','[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+','[0-9]{4}-[0-9]{2}-[0-9]{2} "
        "[0-9:.]+',NULL,'Ada O''Neil','ao1','ada@qel.edu','https://pics/ada',true\\) RETURNING \"id\"\n");
    std::string log = masked(out.text());
    EXPECT_TRUE(std::regex_match(log, entry)) << log;
    // The pattern accepts any file and line; this pins the caller's own.
    EXPECT_NE(log.find(at(here)), std::string::npos);

    // The rollback leaves the connection fit for the next statement.
    Student other = sample("s3", "other@qel.edu");
    EXPECT_TRUE(create(other));
}

// A missing table must come back as the server's error from both the insert and the lookup, not as
// a record that was not found.
TEST(OrmNoTable, MissingTableIsTheServersError) {
    pgtest::Database db(pgtest::Database::Schema::Empty);
    boost::asio::io_context io;
    auto opened = run(io, orm::Open(db.dsn()));
    ASSERT_TRUE(opened) << opened.error().text;
    Student s = sample("s1", "ada@qel.edu");
    auto created = run(io, (*opened)->Create(s));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text, "ERROR: relation \"students\" does not exist (SQLSTATE 42P01)");
    auto found = run(io, [&]() -> net::Task<orm::Result> {
        co_return co_await (*opened)->Where("qel_email = ?", "ada@qel.edu").First(s);
    }());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, "ERROR: relation \"students\" does not exist (SQLSTATE 42P01)");
}

TEST_F(Orm, SlowStatementIsLogged) {
    db_.exec("INSERT INTO students (id, qel_email) VALUES ('s1', 'ada@qel.edu')");
    Student s;
    testsupport::StdoutCapture out;
    auto here = std::source_location::current();
    auto found = run(io_, [&]() -> net::Task<orm::Result> {
        // Sleeping for 0.25 s passes the 200 ms limit, and the result of pg_sleep is not NULL, so
        // the condition still lets the row through. The statement therefore succeeds and is logged
        // for its duration alone.
        co_return co_await orm_->Where("qel_email = ? AND pg_sleep(?) IS NOT NULL", "ada@qel.edu", "0.25")
            .First(s, here);
    }());
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(masked(out.text()),
              "\r\n<stamp> \x1b[32m" + at(here) +
                  " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[<ms>] \x1b[33m[rows:1]\x1b[35m "
                  "SELECT * FROM \"students\" WHERE qel_email = 'ada@qel.edu' AND pg_sleep('0.25') IS NOT NULL AND "
                  "\"students\".\"deleted_at\" IS NULL ORDER BY \"students\".\"id\" LIMIT 1\x1b[0m\n");
}

TEST_F(Orm, ConcurrentInsertsOfOneStudentStoreOneRow) {
    constexpr int kTasks = 4;
    // Starts as an error, so a task that never reports fails the SQLSTATE check below instead of
    // passing for a stored row.
    std::vector<orm::Result> results(kTasks, std::unexpected(orm::Error{"did not run"}));
    std::vector<Student> students(kTasks, sample("s1", "ada@qel.edu"));
    for (int i = 0; i < kTasks; ++i) {
        // Each handler writes to its own element of a vector that does not grow, so the two
        // threads need no lock for the results.
        boost::asio::co_spawn(io_, orm_->Create(students[i]),
                              [&results, i](std::exception_ptr, orm::Result r) { results[i] = std::move(r); });
    }
    testsupport::StdoutCapture quiet;
    // A context that has run out of work stays stopped, and run() would return at once without
    // this.
    io_.restart();
    // Two threads run the same context, so the inserts can overlap in the client as well as on the
    // server.
    std::jthread second([this] { io_.run(); });
    io_.run();
    // Both threads must be done before the results are read.
    second.join();

    int stored = 0;
    for (const auto& r : results) {
        if (r)
            ++stored;
        else {
            EXPECT_NE(r.error().text.find("(SQLSTATE 23505)"), std::string::npos) << r.error().text;
        }
    }
    // One of the four inserts wins; the other three meet its key and get the server's duplicate
    // error.
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(db_.queryValue("SELECT count(*) FROM students"), "1");
}

// Every lookup of the table takes a fifth of a second from now on, so that
// lookups started together are all under way at once, each on a connection
// of its own, however the machine schedules them.
void slowLookups(const pgtest::Database& db) {
    // The rename comes first, to free the name for the view below.
    db.exec("ALTER TABLE students RENAME TO students_t");
    // The sleep stands before the query, so it is paid once per call, however many rows there are
    // and even if none match.
    db.exec(
        "CREATE FUNCTION slow_students() RETURNS SETOF students_t LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.2); RETURN QUERY SELECT * FROM students_t; END $$");
    // The view takes the table's old name and columns, so the lookup runs through the function
    // with its statement unchanged.
    db.exec("CREATE VIEW students AS SELECT * FROM slow_students()");
}

TEST_F(Orm, PoolKeepsAtMostTwoIdleConnections) {
    slowLookups(db_);
    constexpr int kTasks = 5;
    std::vector<Student> students(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        // The outcome of the lookups is ignored: they serve to have five connections in use
        // together, more than the pool keeps afterwards.
        boost::asio::co_spawn(io_, orm_->Where("qel_email = ?", "x").First(students[i]),
                              [](std::exception_ptr, orm::Result) {});
    }
    testsupport::StdoutCapture quiet;
    io_.restart();
    io_.run();
    EXPECT_EQ(orm_->Stats().idle, 2u);
    // The server lets a closed connection's process go a moment later.
    std::string open;
    // Asks up to 100 times, 50 ms apart, so about five seconds at most, and stops as soon as the
    // count fits. The session that does the counting excludes itself by its pid.
    for (int i = 0; i < 100 && open != "2"; ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        open = db_.queryValue(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
    }
    EXPECT_EQ(open, "2");
}

TEST(OrmIdleBound, KeepsAsManyIdleConnectionsAsTheOptionSays) {
    constexpr std::size_t kBeyond = 3;
    // Zero must mean that no connection is kept, and six is above the two kept by default, so the
    // option is shown to work in both directions.
    for (std::size_t bound : {std::size_t{0}, std::size_t{6}}) {
        SCOPED_TRACE("maxIdleConns " + std::to_string(bound));
        pgtest::Database db;
        slowLookups(db);
        boost::asio::io_context io;
        auto opened = run(io, orm::Open(db.dsn(), {.maxIdleConns = bound}));
        ASSERT_TRUE(opened) << opened.error().text;
        std::shared_ptr<orm::DB> orm = *opened;

        // All started before any ends, so each holds a connection of its own.
        const std::size_t tasks = bound + kBeyond;
        std::vector<Student> students(tasks);
        // Prefilled with another error, so that a lookup that did not run cannot pass for the
        // expected miss.
        std::vector<orm::Result> results(tasks, std::unexpected(orm::Error{"did not run"}));
        for (std::size_t i = 0; i < tasks; ++i) {
            boost::asio::co_spawn(io, orm->Where("qel_email = ?", "x").First(students[i]),
                                  [&results, i](std::exception_ptr, orm::Result r) { results[i] = std::move(r); });
        }
        {
            testsupport::StdoutCapture quiet;
            io.restart();
            io.run();
        }
        for (const auto& r : results) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(orm::ErrRecordNotFound)) << r.error().text;
        }
        EXPECT_EQ(orm->Stats().idle, bound);
        // Open equal to idle means that no connection is still in use and that the surplus ones
        // are no longer counted.
        EXPECT_EQ(orm->Stats().open, bound);
        // The server lets a closed connection's process go a moment later.
        const std::string want = std::to_string(bound);
        std::string open;
        for (int i = 0; i < 100 && open != want; ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            open = db.queryValue(
                "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()");
        }
        EXPECT_EQ(open, want);
    }
}

TEST_F(Orm, IdleConnectionsEndedByTheServerAreReplaced) {
    // Must come before slowLookups: afterwards the name belongs to a view over a function, which
    // cannot be inserted into.
    db_.exec("INSERT INTO students (id, qel_email) VALUES ('s1', 'ada@qel.edu')");
    slowLookups(db_);
    // Two overlapping lookups leave two idle connections, so the later one has more than a single
    // dead connection to get past.
    std::vector<Student> students(2);
    for (auto& s : students) {
        boost::asio::co_spawn(io_, orm_->Where("qel_email = ?", "ada@qel.edu").First(s),
                              [](std::exception_ptr, orm::Result) {});
    }
    io_.restart();
    io_.run();
    ASSERT_EQ(orm_->Stats().idle, 2u);

    // Ended within the second, so no test statement would find it out.
    const std::string others = " FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    db_.exec("SELECT pg_terminate_backend(pid)" + others);
    std::string left;
    // Waits for the server processes to be gone, so that the next lookup surely meets ended
    // connections. The pause is just 10 ms, to stay within the second.
    for (int i = 0; i < 100 && left != "0"; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        left = db_.queryValue("SELECT count(*)" + others);
    }
    ASSERT_EQ(left, "0");

    Student s;
    // With both idle connections dead, this succeeds only if the pool gets a working one without
    // passing the failure on to the caller.
    auto found = first(s, "ada@qel.edu");
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(s.ID, "s1");
}

}  // namespace

namespace {

// The columns of a raw statement, read by name.
struct Pair {
    std::string Key;
    std::string Value;
};

}  // namespace

// A specialization has to be declared in a scope that encloses namespace record, so the unnamed
// namespace is closed before it and reopened after. It ties the names key and value to the members
// of Pair.
template <>
struct record::Describe<Pair> {
    static constexpr std::string_view table = "";
    static constexpr std::array<Field<Pair>, 2> fields{{{"key", "key", &Pair::Key}, {"value", "value", &Pair::Value}}};
};

namespace {

TEST_F(Orm, RawStatementsScanByColumnAndCountTheRowsTheyChange) {
    db_.exec("CREATE TABLE pairs (key text PRIMARY KEY, value text)");
    // Runs a statement with two values and returns the number of rows changed. The values are
    // captured by reference, which holds because run finishes the coroutine before this lambda
    // returns.
    auto exec = [&](std::string sql, std::string a, std::string b) {
        return run(io_, [&]() -> net::Task<std::expected<std::int64_t, orm::Error>> {
            co_return co_await orm_->Raw(std::move(sql), a, b).Exec();
        }());
    };
    // One row comes from the placeholders and one is written out in the statement, hence 2.
    EXPECT_EQ(exec("INSERT INTO pairs VALUES (?, ?), ('k2', 'v2')", "k1", "v1"), 2);
    EXPECT_EQ(exec("UPDATE pairs SET value = ? WHERE key = ?", "w1", "k1"), 1);
    // Both placeholders are filled but only k2 exists, so the count is of rows matched, not of
    // values given.
    EXPECT_EQ(exec("DELETE FROM pairs WHERE key = ? OR key = ?", "nothing", "k2"), 1);

    auto scan = [&](std::string key, orm::NotFound notFound, Pair& into) {
        return run(io_, [&]() -> net::Task<orm::Result> {
            // The columns come in the opposite order to Pair's members, with an extra one at the
            // end, so reading by position would swap the two values.
            co_return co_await orm_->Raw("SELECT value, key, 'x' AS extra FROM pairs WHERE key = ?", key)
                .Scan(into, notFound);
        }());
    };
    Pair p;
    ASSERT_TRUE(scan("k1", orm::NotFound::Logged, p));
    EXPECT_EQ(p.Key, "k1");
    EXPECT_EQ(p.Value, "w1");

    // A miss is the not-found error either way; only Logged writes it out.
    testsupport::StdoutCapture out;
    Pair untouched{"a", "b"};
    auto quiet = scan("k2", orm::NotFound::Quiet, untouched);
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(quiet.error().is(orm::ErrRecordNotFound));
    EXPECT_EQ(untouched.Key, "a");
    EXPECT_EQ(testsupport::withoutSlowStatements(out.text()), "");
    auto logged = scan("k2", orm::NotFound::Logged, untouched);
    EXPECT_TRUE(logged.error().is(orm::ErrRecordNotFound));
    EXPECT_NE(out.text().find("record not found"), std::string::npos);
    // The log shows the value in place of the question mark.
    EXPECT_NE(out.text().find("SELECT value, key, 'x' AS extra FROM pairs WHERE key = 'k2'"), std::string::npos)
        << out.text();

    // A failure is logged with the statement, Quiet or not.
    auto failed = exec("INSERT INTO pairs VALUES (?, ?)", "k1", "dup");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.ends_with("(SQLSTATE 23505)")) << failed.error().text;
    EXPECT_NE(out.text().find("INSERT INTO pairs VALUES ('k1', 'dup')"), std::string::npos) << out.text();
}

TEST_F(Orm, RawStatementsScanEveryRowIntoAVector) {
    db_.exec(
        "CREATE TABLE pairs (key text PRIMARY KEY, value text); INSERT INTO pairs VALUES ('k1', 'v1'), "
        "('k2', NULL), ('k3', 'v3')");
    auto scan = [&](std::string sql, std::vector<Pair>& into) {
        return run(io_, [&]() -> net::Task<orm::Result> { co_return co_await orm_->Raw(std::move(sql)).Scan(into); }());
    };
    // A row left over from before shows that a successful scan replaces the contents and does not
    // append to them.
    std::vector<Pair> rows{{"old", "row"}};
    // Descending order is the reverse of the insertion, so the result must follow the statement's
    // own order.
    ASSERT_TRUE(scan("SELECT key, value FROM pairs ORDER BY key DESC", rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Key + "=" + rows[0].Value, "k3=v3");
    EXPECT_EQ(rows[1].Key + "=" + rows[1].Value, "k2=") << "NULL leaves the field as it was";
    EXPECT_EQ(rows[2].Key + "=" + rows[2].Value, "k1=v1");

    // No row is no error, and writes nothing to the log; a failure leaves
    // the rows as they were.
    testsupport::StdoutCapture out;
    ASSERT_TRUE(scan("SELECT key, value FROM pairs WHERE false", rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(testsupport::withoutSlowStatements(out.text()), "");
    // Filled again, because the empty result above cleared the vector and a failure could not be
    // told from that.
    rows = {{"old", "row"}};
    auto failed = scan("SELECT key, value FROM no_such_table", rows);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.ends_with("(SQLSTATE 42P01)")) << failed.error().text;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Key, "old");
    EXPECT_NE(out.text().find("SELECT key, value FROM no_such_table"), std::string::npos) << out.text();
}

TEST(OrmOpenBound, StatementsBeyondTheBoundWaitInOrderOfArrival) {
    pgtest::Database db;
    slowLookups(db);
    constexpr std::size_t kTasks = 8;
    for (const std::size_t bound : {1u, 2u}) {
        SCOPED_TRACE(bound);
        boost::asio::io_context io;
        // With the idle bound equal to the open bound, a connection that ends a statement can be
        // kept for the next one in line.
        auto opened = run(io, orm::Open(db.dsn(), {.maxIdleConns = bound, .maxOpenConns = bound}));
        ASSERT_TRUE(opened) << opened.error().text;
        std::shared_ptr<orm::DB> orm = *opened;

        std::vector<Student> students(kTasks);
        std::vector<std::size_t> finished;
        std::size_t peak = 0;
        for (std::size_t i = 0; i < kTasks; ++i) {
            // One thread runs this context, so the handlers do not overlap and may share peak and
            // finished without a lock. The index is copied, since the loop variable is gone by the
            // time they run.
            boost::asio::co_spawn(io, orm->Where("qel_email = ?", "x").First(students[i]),
                                  [&, i](std::exception_ptr, orm::Result r) {
                                      EXPECT_TRUE(!r && r.error().is(orm::ErrRecordNotFound)) << i;
                                      peak = std::max(peak, orm->Stats().open);
                                      finished.push_back(i);
                                  });
        }
        {
            testsupport::StdoutCapture quiet;
            io.restart();
            io.run();
        }
        ASSERT_EQ(finished.size(), kTasks);
        EXPECT_LE(peak, bound);
        // On one connection each statement waits for the one before it, so
        // they end in the order they came. On more, connections opened and
        // served side by side may overtake each other by any amount.
        if (bound == 1) {
            for (std::size_t at = 0; at < kTasks; ++at) EXPECT_EQ(finished[at], at);
        }
        const orm::PoolStats stats = orm->Stats();
        // The first statements take the free places and the rest queue: 7 of the 8 wait with one
        // connection, 6 with two.
        EXPECT_EQ(stats.waits, kTasks - bound);
        // A floor based on the last statement in line, at 0.2 s per lookup. On one connection it
        // waits for 7 others, 1.4 s; on two, for 3 rounds, 0.6 s. The factor 0.9 leaves some room
        // for timing, giving 1.26 s and 0.54 s.
        EXPECT_GT(stats.waitedSeconds, 0.2 * static_cast<double>(kTasks - bound) / static_cast<double>(bound) * 0.9);
        EXPECT_LE(stats.open, bound);
    }
}

}  // namespace
