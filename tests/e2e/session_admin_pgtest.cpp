// What operators do with sessions, through the server binary and the real
// PostgreSQL server: the commands that list, revoke and purge them (a
// revocation seen by a second instance), the idle time-out and the writes
// of use it needs, and the cap on sessions per student.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/signin.hpp"
#include "support/stdout_capture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawResponse;
using testsupport::ServerProcess;
using Settings = std::map<std::string, std::string>;

// What a command printed, and its exit status.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Each UPDATE of the use of sessions, with the time it started and the
// rows it wrote, into use_writes.
constexpr std::string_view kCountUseWrites = R"(
CREATE TABLE use_writes (started timestamptz, rows bigint);
CREATE FUNCTION note_use_write() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF current_query() LIKE '%SET last_seen_at = now()%' THEN
        INSERT INTO use_writes SELECT statement_timestamp(), count(*) FROM changed;
    END IF;
    RETURN NULL;
END $$;
CREATE TRIGGER use_writes AFTER UPDATE ON sessions REFERENCING NEW TABLE AS changed
    FOR EACH STATEMENT EXECUTE FUNCTION note_use_write();)";

class SessionAdmin : public ::testing::Test {
protected:
    void SetUp() override {
        google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
        db = std::make_unique<pgtest::Database>();
    }

    std::unique_ptr<ServerProcess> start(const Settings& extra = {}) {
        std::unique_ptr<ServerProcess> service;
        testsupport::startService(service, db->server(), *google, extra);
        return service;
    }

    // `server ARGS` with the service's settings.
    Ran command(const std::vector<std::string>& args, const Settings& extra = {}) {
        Settings env = testsupport::serviceEnv(db->server(), *google);
        for (const auto& [name, value] : extra) env[name] = value;
        ServerProcess p(env, false, {}, args);
        Ran ran;
        ran.status = p.wait(60s).value_or(-1);
        ran.out = p.out();
        ran.err = testsupport::withoutSlowStatements(p.err());
        return ran;
    }

    // A sign-in of the student of code from a browser holding jar; the
    // session cookie it set ("qel_session=…").
    static std::string signIn(const ServerProcess& s, std::string_view code, const std::string& jar = "") {
        std::string request = testsupport::callbackRequest(code);
        if (!jar.empty()) request.replace(request.find("Cookie: ") + 8, 0, jar + "; ");
        auto r = testsupport::request(s.port(), request);
        EXPECT_TRUE(r && (r->status == 201 || r->status == 200)) << (r ? r->body : "no answer");
        return r.value_or(RawResponse{}).cookie("qel_session");
    }

    static RawResponse get(const ServerProcess& s, const std::string& target, const std::string& cookie) {
        auto r =
            testsupport::request(s.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n");
        EXPECT_TRUE(r) << target;
        return r.value_or(RawResponse{});
    }
    static int check(const ServerProcess& s, const std::string& cookie) {
        return get(s, "/api/auth/check", cookie).status;
    }

    // The first 8 hexadecimal digits of the hash of the cookie's token.
    std::string hashPrefix(const std::string& cookie) {
        return db->queryValue("SELECT left(encode(sha256(" + pgtest::literal(cookie.substr(12)) +
                              "::bytea), 'hex'), 8)");
    }
    std::string rows(const std::string& where = "true") {
        return db->queryValue("SELECT count(*) FROM sessions WHERE " + where);
    }
    // Waits (bounded) until the query gives want.
    bool eventually(const std::string& query, const std::string& want, std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (db->queryValue(query) == want) return true;
            std::this_thread::sleep_for(50ms);
        }
        return db->queryValue(query) == want;
    }

    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<pgtest::Database> db;
};

TEST_F(SessionAdmin, CommandsAnswerOnStandardOutputAndFailOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // a part of standard error; empty: nothing there
        Settings settings = {};
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: server ", ""},
        {{"sessions", "--help"}, 0, "Usage: server sessions list ADDRESS\n", ""},
        {{"sessions"}, 2, "", "server: sessions needs a command\nUsage: server sessions list ADDRESS\n"},
        {{"sessions", "list"}, 2, "", "server: not a sessions command: sessions \"list\"\n"},
        {{"sessions", "revoke", "a@qel.edu", "b@qel.edu"}, 2, "", "not a sessions command"},
        {{"sessions", "purge", "now"}, 2, "", "not a sessions command"},
        {{"sessions", "drop", "\x1b[2J"}, 2, "", "sessions \"drop\" \"\\x1b[2J\"\n"},
        {{"--help", "sessions"}, 2, "", "server: not a command: \"--help\" \"sessions\"\nUsage: server "},
        {{"serve"}, 2, "", "not a command"},
        {{"sessions", "list", "nobody@qel.edu"},
         1,
         "",
         "server sessions: no student has the address \"nobody@qel.edu\"\n"},
        {{"sessions", "revoke", "nobody@qel.edu"}, 1, "", "no student has the address"},
        {{"sessions", "purge"}, 1, "", "server sessions: cannot open the database: ", {{"DB_PORT", "1"}}},
        // A setting it cannot use is named, and the command goes on.
        {{"sessions", "purge"},
         0,
         "0 sessions purged\n",
         "Warning: SESSION_IDLE_TIMEOUT \"60\"",
         {{"SESSION_IDLE_TIMEOUT", "60"}}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Ran ran = command(c.args, c.settings);
        EXPECT_EQ(ran.status, c.status);
        EXPECT_TRUE(ran.out.starts_with(c.out) && (!c.out.empty() || ran.out.empty())) << ran.out;
        if (c.err.empty())
            EXPECT_EQ(ran.err, "");
        else
            EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
    }
}

// The purge deletes a batch a statement until fewer are left: more rows
// than two batches all go, and the live ones stay.
TEST_F(SessionAdmin, PurgeTakesEveryEndedRowInBatches) {
    db->exec(
        "INSERT INTO sessions SELECT sha256(i::text::bytea), 'id-' || i % 7, now() - interval '2 days', "
        "now() - interval '1 day' FROM generate_series(1, 12345) AS i; "
        "INSERT INTO sessions VALUES ('\\x00', 'id-ada', now(), now() + interval '1 day')");
    const Ran purged = command({"sessions", "purge"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "12345 sessions purged\n");
    EXPECT_EQ(rows(), "1");
}

// Each instance purges on its own, once a minute.
TEST_F(SessionAdmin, TheServicePurgesEndedSessionsWithinAMinuteOrSo) {
    auto service = start();
    db->exec(
        "INSERT INTO sessions VALUES ('\\x00', 'gone', now() - interval '2 days', now() - interval '1 day'), "
        "('\\x01', 'id-ada', now(), now() + interval '1 day')");
    EXPECT_TRUE(eventually("SELECT string_agg(student_id, ',') FROM sessions", "id-ada", 100s));
}

TEST_F(SessionAdmin, ListRevokeAndPurgeAndEveryInstanceRefusesTheRevoked) {
    const Settings cache{{"SESSION_CACHE_SECONDS", "1"}};
    auto first = start(cache);
    auto second = start(cache);
    const std::string older = signIn(*first, "ada");
    const std::string newer = signIn(*second, "ada");
    const std::string bob = signIn(*first, "bob");
    db->exec("INSERT INTO sessions VALUES ('\\x00', 'id-ada', now() - interval '2 days', now() - interval '1 day')");

    const Ran listed = command({"sessions", "list", "ada@qel.edu"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
    EXPECT_TRUE(std::regex_match(listed.out, std::regex(time + " " + time + " - " + hashPrefix(older) + "\n" + time +
                                                        " " + time + " - " + hashPrefix(newer) + "\n")))
        << listed.out;

    // Both instances remember both sessions.
    for (const auto* s : {first.get(), second.get()})
        for (const auto& cookie : {older, newer}) ASSERT_EQ(check(*s, cookie), 200);
    const std::string authLog = std::string(std::getenv("TEST_WORK_DIR") ? std::getenv("TEST_WORK_DIR") : "/tmp") +
                                "/revoke-" + std::to_string(::getpid()) + ".log";
    const Ran revoked = command({"sessions", "revoke", "ada@qel.edu"}, {{"AUTH_LOG", authLog}});
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "2 sessions revoked\n") << "the expired one went too, uncounted";
    {
        std::ifstream in(authLog);
        std::string line;
        std::getline(in, line);
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\S+Z event=revoke outcome=ok sessions=2 student_id=id-ada )"
                                                      R"(email=ada@qel\.edu)")))
            << line;
    }
    std::remove(authLog.c_str());
    EXPECT_EQ(rows("student_id = 'id-ada'"), "0");
    for (const auto* s : {first.get(), second.get()}) {
        EXPECT_EQ(get(*s, "/api/auth/session", newer).status, 401) << "at once";
        // The check within SESSION_CACHE_SECONDS and the one more second
        // its refresh may take.
        int status = 200;
        for (auto end = std::chrono::steady_clock::now() + 5s;
             status == 200 && std::chrono::steady_clock::now() < end;) {
            status = check(*s, older);
            if (status == 200) std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(status, 401);
        EXPECT_EQ(check(*s, newer), 401);
        EXPECT_EQ(check(*s, bob), 200) << "another student keeps theirs";
    }
    EXPECT_EQ(command({"sessions", "list", "ada@qel.edu"}).out, "");
    EXPECT_EQ(command({"sessions", "revoke", "ada@qel.edu"}).out, "0 sessions revoked\n");

    db->exec(
        "INSERT INTO sessions VALUES ('\\x01', 'id-bob', now() - interval '2 days', now() - interval '1 day'), "
        "('\\x02', 'gone', now() - interval '2 days', now() - interval '1 second')");
    const Ran purged = command({"sessions", "purge"});
    EXPECT_EQ(purged.status, 0) << purged.err;
    EXPECT_EQ(purged.out, "2 sessions purged\n");
    EXPECT_EQ(rows(), "1");
    EXPECT_EQ(check(*first, bob), 200);
}

TEST_F(SessionAdmin, AnUnusedSessionEndsAfterTheIdleTimeOutAndAUsedOneLivesOn) {
    const Settings idle{{"SESSION_IDLE_TIMEOUT", "300"}, {"SESSION_CACHE_SECONDS", "0"}};
    auto service = start(idle);
    const std::string used = signIn(*service, "ada");
    const std::string unused = signIn(*service, "ada");
    EXPECT_EQ(rows("last_seen_at IS NOT NULL"), "0") << "a sign-in is no use";
    // Time passes (the clock of the rows is turned back): both are nearly
    // idle for the time-out, and one is used.
    db->exec("UPDATE sessions SET created_at = created_at - interval '250 seconds'");
    ASSERT_EQ(check(*service, used), 200);
    ASSERT_TRUE(eventually("SELECT count(*) FROM sessions WHERE last_seen_at > now() - interval '10 seconds'", "1"));
    db->exec(
        "UPDATE sessions SET created_at = created_at - interval '100 seconds', "
        "last_seen_at = last_seen_at - interval '100 seconds'");

    EXPECT_EQ(check(*service, unused), 401);
    RawResponse ended = get(*service, "/api/auth/session", unused);
    EXPECT_EQ(ended.status, 401);
    EXPECT_EQ(ended.header("Set-Cookie"), "qel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    EXPECT_EQ(check(*service, used), 200);
    EXPECT_EQ(get(*service, "/api/auth/session", used).status, 200);

    // The commands count by the same time-out.
    const Ran listed = command({"sessions", "list", "ada@qel.edu"}, idle);
    EXPECT_TRUE(std::regex_match(listed.out, std::regex("\\S+ \\S+ \\d{4}-\\S+Z " + hashPrefix(used) + "\n")))
        << listed.out;
    EXPECT_EQ(std::ranges::count(command({"sessions", "list", "ada@qel.edu"}).out, '\n'), 2)
        << "without the time-out both are live";
    EXPECT_EQ(command({"sessions", "purge"}, idle).out, "1 session purged\n");
    EXPECT_EQ(rows(), "1");
}

TEST_F(SessionAdmin, TheUseOfSessionsIsWrittenInBatchesOnceASecondAtMost) {
    db->exec(std::string(kCountUseWrites));
    // The check's memory on, as deployed: answers from memory are uses too.
    auto service = start({{"SESSION_IDLE_TIMEOUT", "600"}});
    std::vector<std::string> cookies;
    for (int i = 0; i < 20; ++i) cookies.push_back(signIn(*service, "student-" + std::to_string(i)));
    for (int round = 0; round < 3; ++round)
        for (const auto& cookie : cookies) ASSERT_EQ(check(*service, cookie), 200);
    ASSERT_TRUE(eventually("SELECT count(*) FROM sessions WHERE last_seen_at IS NOT NULL", "20"));
    std::this_thread::sleep_for(1500ms);  // a batch that would follow
    EXPECT_EQ(db->queryValue("SELECT sum(rows) FROM use_writes"), "20") << "each session once";
    const int statements = std::stoi(db->queryValue("SELECT count(*) FROM use_writes"));
    EXPECT_LT(statements, 20) << "batched";
    // A second apart at least as the writer sends them, which the
    // bookkeeping's own test shows on a fake clock; the server's start
    // times of a busy machine's statements may come closer.

    // Used again within the interval: nothing more is written.
    for (const auto& cookie : cookies) ASSERT_EQ(get(*service, "/api/auth/session", cookie).status, 200);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM use_writes"), std::to_string(statements));
}

TEST_F(SessionAdmin, ASignInKeepsTheNewestSessionsOfAStudent) {
    auto service = start({{"SESSION_MAX_PER_STUDENT", "3"}});
    const std::string bob = signIn(*service, "bob");
    std::vector<std::string> ada;
    for (int i = 0; i < 5; ++i) ada.push_back(signIn(*service, "ada"));
    EXPECT_EQ(rows("student_id = 'id-ada'"), "3");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get(*service, "/api/auth/session", ada[i]).status, i < 2 ? 401 : 200) << i;

    // A sign-in in a browser with a session replaces that one: the others
    // stay, the cap counting the new one in its place.
    const std::string again = signIn(*service, "ada", ada[4]);
    EXPECT_EQ(rows("student_id = 'id-ada'"), "3");
    EXPECT_EQ(get(*service, "/api/auth/session", ada[2]).status, 200);
    EXPECT_EQ(get(*service, "/api/auth/session", ada[3]).status, 200);
    EXPECT_EQ(get(*service, "/api/auth/session", ada[4]).status, 401);
    EXPECT_EQ(get(*service, "/api/auth/session", again).status, 200);
    EXPECT_EQ(get(*service, "/api/auth/session", bob).status, 200) << "another student's are not counted";

    // An expired row, however new, takes no live one's place: it goes,
    // and the cap counts only live sessions.
    db->exec("INSERT INTO sessions VALUES ('\\x00', 'id-ada', now() + interval '1 hour', now() - interval '1 second')");
    const std::string last = signIn(*service, "ada");
    EXPECT_EQ(rows("student_id = 'id-ada'"), "3");
    EXPECT_EQ(get(*service, "/api/auth/session", ada[2]).status, 401);
    EXPECT_EQ(get(*service, "/api/auth/session", ada[3]).status, 200);
    EXPECT_EQ(get(*service, "/api/auth/session", again).status, 200);
    EXPECT_EQ(get(*service, "/api/auth/session", last).status, 200);
}

}  // namespace
