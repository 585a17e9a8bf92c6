// Sessions through the server binary: the cookie a sign-in hands out, the
// session read back and checked for proxies, sign-out, the way back to the
// page a sign-in started from, and the sign-in page. With the real
// PostgreSQL server and the fake provider standing in for Google.

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// The id under which the student of the fixture's usual sign-in is stored; tests that insert rows
// for the same student need it.
constexpr std::string_view kAdaId = "100000000000000000001";

// Each test gets a provider and a database of its own. The service is not started in SetUp because
// its settings differ by test: startService has to come before send, get or signIn, which all use
// the service pointer.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        google = fakes::orThrow(fakes::FakeProvider::start());
        db = std::make_unique<pgtest::Database>();
    }
    // May be called again within a test to go on with other settings: the database and the
    // provider stay, and so do the rows.
    void startService(std::map<std::string, std::string> extra = {}) {
        testsupport::startService(service, db->server(), *google, extra);
    }

    // A missing answer is recorded as a failure and replaced by an empty response, so the caller's
    // checks fail too instead of reading an empty optional. ASSERT_TRUE cannot be used here, as it
    // returns without a value.
    RawResponse send(const std::string& request, bool head = false) {
        auto r = testsupport::request(service->port(), request, head);
        EXPECT_TRUE(r) << request;
        return r.value_or(RawResponse{});
    }
    // An empty cookie sends no Cookie line at all. A POST announces an empty body, and for HEAD
    // the reader is told that no body follows.
    RawResponse get(const std::string& target, const std::string& cookie = "", const std::string& method = "GET") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
        if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
        if (method == "POST") req += "Content-Length: 0\r\n";
        return send(req + "\r\n", method == "HEAD");
    }

    // A whole sign-in in a browser whose cookie jar is `jar` ("a=1; b=2"):
    // the start (with return_to when given), then the callback with the
    // state cookie added to the jar. The answer of the callback.
    RawResponse signIn(const std::string& jar = "", const std::string& returnToQuery = "") {
        RawResponse start = get("/api/auth/OAuth" + returnToQuery, jar, "POST");
        EXPECT_EQ(start.status, 307);
        std::smatch m;
        // The match keeps iterators into the string it searched, so the header is held in a named
        // variable for as long as m is used.
        const std::string location = start.header("Location");
        EXPECT_TRUE(std::regex_search(location, m, std::regex("state=([^&]+)$"))) << location;
        // Kept for the test to look at after the call. The cookie's name ends in the first 8
        // characters of the state: a state "abcdefgh1234" travels in qel_state_abcdefgh.
        lastState = m[1];
        lastStateCookie = start.cookie("qel_state_" + lastState.substr(0, 8));
        // The jar's cookies and the state cookie go in one Cookie line, as a browser sends them:
        // "a=1; b=2; qel_state_...".
        std::string cookies = lastStateCookie;
        if (!jar.empty()) cookies = jar + "; " + cookies;
        return get("/api/auth/google/callback?state=" + std::string(m[1]) + "&code=4%2Ffake-auth-code", cookies);
    }

    // where is put into the statement as SQL, and the count comes back as text, so tests compare
    // it with "2" and not 2.
    std::string sessionRows(const std::string& where = "true") {
        return db->queryValue("SELECT count(*) FROM sessions WHERE " + where);
    }

    // Members are destroyed in reverse order: the service goes first, then the database and the
    // provider it talks to. Keep service declared after both.
    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<ServerProcess> service;
    // Each signIn overwrites these, so they speak of the latest one only.
    std::string lastState, lastStateCookie;

    // The Set-Cookie that spends the last sign-in's state.
    std::string expiredStateCookie() const {
        return "qel_state_" + lastState.substr(0, 8) +
               "=; Path=/api/auth/google/callback; Max-Age=0; HttpOnly; SameSite=Lax";
    }
};

TEST_F(Sessions, SignInHandsOutACookieWhoseHashAloneIsStored) {
    startService();
    RawResponse first = signIn();
    ASSERT_EQ(first.status, 201);
    EXPECT_EQ(first.body, R"({"message": "Registration successful", "user": "Ada Student"})");
    // The order is part of what is checked: first the state cookie is spent, then the session
    // cookie is set.
    const auto cookies = first.values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0], expiredStateCookie());
    EXPECT_TRUE(std::regex_match(
        cookies[1], std::regex("qel_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax")))
        << cookies[1];
    // cookie() gives the whole "name=value"; the token is what follows the name.
    const std::string token = first.cookie("qel_session").substr(std::string_view("qel_session=").size());

    // The database hashes the token again and compares, so the test needs no SHA-256 of its own.
    // The lifetime of 12:00:00 is the cookie's Max-Age of 43200 seconds.
    EXPECT_EQ(db->queryValue("SELECT student_id || '|' || (token_hash = sha256(" + pgtest::literal(token) +
                             "::bytea)) || '|' || (expires_at - created_at) FROM sessions"),
              std::string(kAdaId) + "|true|12:00:00");
    EXPECT_EQ(service->out().find(token), std::string::npos) << "the token is never printed";

    // An empty jar stands for another browser. The student is now stored, hence 200 and a login
    // where the first was 201 and a registration.
    RawResponse second = signIn();
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"message": "Login successful", "user": "Ada Student"})");
    EXPECT_NE(second.cookie("qel_session"), "");
    EXPECT_EQ(sessionRows(), "2") << "a sign-in in another browser leaves the first session";
}

TEST_F(Sessions, OnHttpsTheCookieIsAHostCookie) {
    // The https redirect URL is what changes the cookie here: the test itself still speaks plain
    // HTTP to the service. SESSION_MAX_AGE shows up as Max-Age.
    startService(
        {{"OAUTH_REDIRECT_URL", "https://signin.qel.example/api/auth/google/callback"}, {"SESSION_MAX_AGE", "120"}});
    RawResponse r = signIn();
    ASSERT_EQ(r.status, 201);
    const auto cookies = r.values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        cookies[1],
        std::regex("__Host-qel_session=[A-Za-z0-9_-]{43}; Path=/; Max-Age=120; HttpOnly; Secure; SameSite=Lax")))
        << cookies[1];
    // Asked for the plain name, the helper returns the cookie with its __Host- prefix, which the
    // request below cuts off again.
    const std::string cookie = r.cookie("qel_session");
    EXPECT_EQ(get("/api/auth/session", cookie).status, 200);
    // The plain name means nothing on such a deployment.
    EXPECT_EQ(get("/api/auth/session", cookie.substr(std::string_view("__Host-").size())).status, 401);
    RawResponse out = get("/api/auth/logout", cookie, "POST");
    // The clearing cookie has to repeat the prefix, Secure and Path=/: browsers reject a __Host-
    // cookie that lacks them, and the old one would stay.
    EXPECT_EQ(out.header("Set-Cookie"), "__Host-qel_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(Sessions, SessionAndCheckAnswerOnlyALiveSession) {
    // With the check's memory off, each change made below directly in the database shows in the
    // very next answer.
    startService({{"SESSION_CACHE_SECONDS", "0"}});
    const std::string live = signIn().cookie("qel_session");
    ASSERT_NE(live, "");

    RawResponse session = get("/api/auth/session", live);
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.header("Content-Type"), "application/json");
    EXPECT_EQ(session.header("Cache-Control"), "no-store");
    EXPECT_TRUE(std::regex_match(session.body,
                                 std::regex(R"(\{"id": "100000000000000000001", "name": "Ada Student", )"
                                            R"("email": "ada@qel.edu", "picture": "https://pictures.example/ada.png", )"
                                            R"("expires_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
        << session.body;
    // 15 is the length of the text searched for, up to and including the opening quote, and 20
    // that of a time such as 2030-01-02T03:04:05Z. There is one session so far, so the query needs
    // no WHERE.
    EXPECT_EQ(session.body.substr(session.body.find("\"expires_at\": \"") + 15, 20),
              db->queryValue("SELECT to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
                             "sessions"));

    // The check answers a proxy: the status is the verdict, the student is named in headers, and
    // the body stays empty.
    RawResponse check = get("/api/auth/check", live);
    EXPECT_EQ(check.status, 200);
    EXPECT_EQ(check.body, "");
    EXPECT_EQ(check.header("X-Auth-Request-User"), kAdaId);
    EXPECT_EQ(check.header("X-Auth-Request-Email"), "ada@qel.edu");
    EXPECT_EQ(check.header("Cache-Control"), "no-store");
    EXPECT_EQ(get("/api/auth/check", live, "HEAD").status, 200);

    // Each way a session ends, and cookies that never named one. The
    // expired session is the last signed in: a sign-in clears the
    // student's expired rows, and the case is of a row still there.
    const std::string deletedStudent = signIn().cookie("qel_session");
    const std::string expired = signIn().cookie("qel_session");
    // The row with the latest created_at is that of the sign-in just above. A sign-in after this
    // point would delete it.
    db->exec(
        "UPDATE sessions SET expires_at = now() - interval '1 second' WHERE created_at = "
        "(SELECT max(created_at) FROM sessions)");
    ASSERT_EQ(sessionRows("expires_at <= now()"), "1");
    struct Case {
        const char* why;
        std::string cookie;
        // Whether the answer tells the browser to drop its cookie. It does when a qel_session
        // cookie came that names no live session, and not when none came.
        bool expiresCookie;
    };
    // The last row sends the live token under another name: "qel_session=" is 12 characters, so
    // substr(12) is the token alone. A token counts only under the session cookie's name.
    const Case cases[] = {
        {"no cookie", "", false},
        {"unknown token", "qel_session=" + std::string(43, 'A'), true},
        {"not a token", "qel_session=%3Cscript%3E", true},
        {"expired", expired, true},
        {"another cookie name", "other=" + live.substr(12), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RawResponse s = get("/api/auth/session", c.cookie);
        EXPECT_EQ(s.status, 401);
        EXPECT_EQ(s.body, "Not signed in\n");
        EXPECT_EQ(s.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(s.header("Cache-Control"), "no-store");
        EXPECT_EQ(s.header("Set-Cookie"),
                  c.expiresCookie ? "qel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" : "");
        RawResponse ch = get("/api/auth/check", c.cookie);
        EXPECT_EQ(ch.status, 401);
        EXPECT_EQ(ch.body, "Not signed in\n");
        // A refusal must not name a user: a proxy that copies the header would pass on an identity
        // nobody proved.
        EXPECT_FALSE(ch.has("X-Auth-Request-User"));
    }

    // Soft-deleting the student revokes every session of theirs.
    ASSERT_EQ(get("/api/auth/check", deletedStudent).status, 200);
    // The session rows stay as they are; the refusals come from the student's deleted_at. Both
    // sessions still live belong to the one student, so both end.
    db->exec("UPDATE students SET deleted_at = now()");
    EXPECT_EQ(get("/api/auth/session", deletedStudent).status, 401);
    EXPECT_EQ(get("/api/auth/check", deletedStudent).status, 401);
    EXPECT_EQ(get("/api/auth/check", live).status, 401);

    // A signed-out browser is the usual case: not an error of the log. A
    // statement of the sessions' that a busy machine made slow is logged as
    // such.
    static const std::regex entryBesidesSlow(R"(sessionStore\.cpp:[0-9]+(?![0-9]| \x1b\[33mSLOW SQL))");
    // The pattern finds an entry of sessionStore.cpp unless the slow-statement mark follows its
    // line number. The [0-9] in the lookahead keeps the match from giving back a digit: for ":120"
    // before the mark, ":12" would otherwise match, as "0" is not the mark.
    EXPECT_FALSE(std::regex_search(service->out(), entryBesidesSlow)) << service->out();
}

// The check's headers carry the id and the address as the provider gave
// them, escaped where they are not visible ASCII: neither can end a header
// line and start another.
TEST_F(Sessions, TheCheckEscapesAnIdAndAnAddressThatAreNotPlainHeaderText) {
    google->setUserInfo(fakes::jsonAnswer(R"({"id":"id 50%\r\nX-Injected: 1","email":"caf\u00e9 50%@qel.edu",)"
                                          R"("verified_email":true,"name":"Ada Student","hd":"qel.edu"})"));
    startService();
    const std::string cookie = signIn().cookie("qel_session");
    ASSERT_NE(cookie, "");
    // The same request twice: the first check reads the database, the second answers from memory,
    // and both ways have to escape alike.
    for (const char* which : {"validated", "remembered"}) {
        SCOPED_TRACE(which);
        RawResponse check = get("/api/auth/check", cookie);
        EXPECT_EQ(check.status, 200);
        EXPECT_EQ(check.header("X-Auth-Request-User"), "id%2050%25%0D%0AX-Injected:%201");
        EXPECT_EQ(check.header("X-Auth-Request-Email"), "caf%C3%A9%2050%25@qel.edu");
        EXPECT_FALSE(check.has("X-Injected"));
    }
}

TEST_F(Sessions, LogoutEndsTheSessionAtOnceAndTwiceIsNoError) {
    startService();  // the check's memory on, as deployed
    const std::string cookie = signIn().cookie("qel_session");
    // Without this check there would be nothing in memory, and the 401 after the logout would not
    // show that the logout clears it.
    ASSERT_EQ(get("/api/auth/check", cookie).status, 200);  // now remembered

    // The second pass sends the cookie of a session already gone and expects the very same answer,
    // the clearing cookie included.
    for (int i = 0; i < 2; ++i) {
        RawResponse out = get("/api/auth/logout", cookie, "POST");
        EXPECT_EQ(out.status, 200);
        EXPECT_EQ(out.header("Content-Type"), "application/json");
        EXPECT_EQ(out.body, R"({"message": "Logout successful"})");
        EXPECT_EQ(out.header("Set-Cookie"), "qel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
        EXPECT_EQ(sessionRows(), "0");
        EXPECT_EQ(get("/api/auth/check", cookie).status, 401) << "logout through this instance is seen at once";
        EXPECT_EQ(get("/api/auth/session", cookie).status, 401);
    }
    RawResponse without = get("/api/auth/logout", "", "POST");
    EXPECT_EQ(without.status, 200) << "without any session";
    EXPECT_FALSE(without.has("Set-Cookie")) << "no cookie came, so none is expired";
    // A GET shows the way out and never signs out.
    const std::string again = signIn().cookie("qel_session");
    RawResponse page = get("/api/auth/logout", again);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Sign out on every device"), std::string::npos) << page.body;
    EXPECT_FALSE(page.has("Set-Cookie"));
    EXPECT_EQ(get("/api/auth/check", again).status, 200);
}

TEST_F(Sessions, ASecondSignInReplacesTheBrowsersSessionAndClearsTheStudentsExpiredOnes) {
    startService();
    // Both sign-ins come with an empty jar, so they count as two browsers and neither replaces the
    // other.
    const std::string first = signIn().cookie("qel_session");
    const std::string otherDevice = signIn().cookie("qel_session");
    // Two rows already expired, one of this student and one of somebody else. Their hashes match
    // no cookie in use and need only differ from each other.
    db->exec("INSERT INTO sessions VALUES ('\\x00', " + pgtest::literal(kAdaId) +
             ", now() - interval '2 days', now() - interval '1 day'), ('\\x01', 'someone-else', now() - interval '2 "
             "days', now() - interval '1 day')");
    ASSERT_EQ(sessionRows(), "4");

    // The jar now holds the first cookie, which makes this the same browser. Of the 4 rows the
    // browser's old session and the student's expired one go, and the new one comes: 4 - 2 + 1 =
    // 3.
    RawResponse again = signIn(first);
    ASSERT_EQ(again.status, 200);
    const std::string second = again.cookie("qel_session");
    ASSERT_NE(second, first);
    EXPECT_EQ(get("/api/auth/session", first).status, 401) << "the session the browser came with is gone";
    EXPECT_EQ(get("/api/auth/session", second).status, 200);
    EXPECT_EQ(get("/api/auth/session", otherDevice).status, 200) << "another device keeps its session";
    EXPECT_EQ(sessionRows(), "3") << "the student's expired row went; another student's stays";
    EXPECT_EQ(sessionRows("student_id = 'someone-else'"), "1");
}

// Each half asserts only on time that has surely passed, however slow the
// machine: the memory under a cache time that no step comes near, its end
// under one slept past.
TEST_F(Sessions, TheCheckRemembersAValidatedSessionForItsTimeOnly) {
    startService({{"SESSION_CACHE_SECONDS", "3600"}});
    const std::string cookie = signIn().cookie("qel_session");
    // Puts the session into the check's memory before its row is deleted; without it the next
    // check would go to the database and be refused.
    ASSERT_EQ(get("/api/auth/check", cookie).status, 200);
    // Revoked in the database, as an administrator or another instance does.
    db->exec("DELETE FROM sessions");
    EXPECT_EQ(get("/api/auth/check", cookie).status, 200) << "answered from memory";
    EXPECT_EQ(get("/api/auth/session", cookie).status, 401) << "the session route always reads the database";

    // A new process with an empty memory, so nothing is left from the first half.
    startService({{"SESSION_CACHE_SECONDS", "1"}});
    const std::string later = signIn().cookie("qel_session");
    ASSERT_EQ(get("/api/auth/check", later).status, 200);
    db->exec("DELETE FROM sessions");
    // Just over the cache time of 1 second, counted from after the check that filled the memory.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(get("/api/auth/check", later).status, 401) << "not after the cache's time";
}

// The counterpart of the test above: the same steps with a cache time of 0, and the deletion shows
// in the next check.
TEST_F(Sessions, WithoutTheCacheARevocationIsSeenAtOnce) {
    startService({{"SESSION_CACHE_SECONDS", "0"}});
    const std::string cookie = signIn().cookie("qel_session");
    ASSERT_EQ(get("/api/auth/check", cookie).status, 200);
    db->exec("DELETE FROM sessions");
    EXPECT_EQ(get("/api/auth/check", cookie).status, 401);
}

// The value of one series of a scrape; nothing when the series is absent.
std::optional<std::string> series(const std::string& scrape, const std::string& name) {
    // The newline in front ties the name to the start of a line and the space behind it to its
    // end, so neither a longer name nor a comment line that mentions the name is taken for it.
    const std::string line = "\n" + name + " ";
    // The added newline lets the first line of the scrape match as well.
    auto at = ("\n" + scrape).find(line);
    if (at == std::string::npos) return std::nullopt;
    // at counts in the string with the added newline, one more than in scrape, hence the - 1. For
    // the scrape "a 5" and the name "a", line is 3 long and at is 0: start is 2, the place of "5".
    const std::size_t start = at + line.size() - 1;
    // With no newline after the value, find gives npos and substr stops at the end of the scrape.
    return scrape.substr(start, scrape.find('\n', start) - start);
}

TEST_F(Sessions, MetricsCountSessionsChecksAndLogouts) {
    // The port is chosen before the start because the test has to know where to scrape; the
    // metrics have an address apart from the service's own.
    const int metricsPort = testsupport::freePort();
    startService({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    const std::string cookie = signIn().cookie("qel_session");
    get("/api/auth/check", cookie);                                 // live, from the database
    get("/api/auth/check", cookie);                                 // live, from memory
    get("/api/auth/check");                                         // signed out, no statement
    get("/api/auth/check", "qel_session=" + std::string(43, 'B'));  // signed out, looked up
    get("/api/auth/logout", cookie, "POST");
    get("/api/auth/session", cookie);
    auto scraped = testsupport::request(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(scraped);
    // The counts follow from the requests above and change with them: two of the four checks are
    // live, which makes the 200s of that route 2. A check without a cookie counts under memory,
    // since no statement was needed.
    const std::map<std::string, std::string> want = {
        {"signin_sessions_created_total", "1"},
        {R"(signin_session_checks_total{result="live",source="database"})", "1"},
        {R"(signin_session_checks_total{result="live",source="memory"})", "1"},
        {R"(signin_session_checks_total{result="signed_out",source="memory"})", "1"},
        {R"(signin_session_checks_total{result="signed_out",source="database"})", "1"},
        {"signin_logouts_total", "1"},
        // The new student's session goes with the insert.
        {R"(signin_outbound_duration_seconds_count{call="db_insert"})", "1"},
        {R"(signin_outbound_duration_seconds_count{call="db_session"})", "0"},
        {R"(signin_http_requests_total{route="/api/auth/check",status="200"})", "2"},
        {R"(signin_http_requests_total{route="/api/auth/session",status="401"})", "1"},
    };
    // An absent series gives an empty optional, which equals no string: a count of "0" therefore
    // has to be present in the scrape.
    for (const auto& [name, value] : want) EXPECT_EQ(series(scraped->body, name), value) << name;
}

TEST_F(Sessions, AFailedSessionInsertKeepsTheStudent) {
    startService();
    // Makes the session's insert fail while the students table still works.
    db->exec("DROP TABLE sessions");
    RawResponse r = signIn();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed to create session: ERROR: relation \"sessions\" does not exist (SQLSTATE 42P01)\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The state is spent even though the sign-in failed, and no session cookie is handed out.
    EXPECT_EQ(r.values("Set-Cookie"), std::vector<std::string>{expiredStateCookie()});
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM students"), "1");

    // The table comes back while the service runs. The 200 below, where a first sign-in gets 201,
    // shows that the student was stored by the failed attempt.
    db->exec(R"(CREATE TABLE sessions (token_hash bytea PRIMARY KEY, student_id text NOT NULL,
                created_at timestamptz NOT NULL, expires_at timestamptz NOT NULL))");
    EXPECT_EQ(signIn().status, 200) << "the next sign-in logs in";
}

TEST_F(Sessions, AnAddressStoredForAnotherAccountIsRefused) {
    startService();
    // The address is the one the provider will give, but under another id: an account is known by
    // its id, and the address alone must not open it.
    db->exec("INSERT INTO students (id, qel_email, name) VALUES ('former-student', 'ada@qel.edu', 'Former')");
    RawResponse r = signIn();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized: address registered to another account\n");
    EXPECT_EQ(r.cookie("qel_session"), "");
    EXPECT_EQ(sessionRows(), "0");
    // The refusal comes before either outcome is logged: the attempt is neither a login nor a
    // registration.
    EXPECT_EQ(service->out().find("Logging in Existing User"), std::string::npos) << service->out();
    EXPECT_EQ(service->out().find("Registering New User"), std::string::npos) << service->out();
}

TEST_F(Sessions, ReturnToIsKeptOnlyForAPageOfThisHost) {
    startService();
    struct Case {
        std::string query;     // of the sign-in start
        std::string returnTo;  // where the callback sends the browser; empty: the JSON answer
    };
    // "//evil.example/" and "/\evil.example" start with a slash, yet browsers read both as another
    // host. Control characters, a relative name, an absolute URL and a path of 2049 characters are
    // dropped too. A dropped page is no error: the sign-in goes on as if none was given.
    const Case cases[] = {
        {"?return_to=%2Fapp%2Fgrades%3Fterm%3Dfall", "/app/grades?term=fall"},
        {"?return_to=/", "/"},
        {"?x=1&return_to=%2Fa%20b", "/a b"},
        {"", ""},
        {"?return_to=", ""},
        {"?return_to=%2F%2Fevil.example%2F", ""},
        {"?return_to=%2F%5Cevil.example", ""},
        {"?return_to=https%3A%2F%2Fevil.example%2F", ""},
        {"?return_to=evil", ""},
        {"?return_to=%2Fa%0D%0ASet-Cookie:%20x=y", ""},
        {"?return_to=%2Fa%7F", ""},
        {"?return_to=%2F" + std::string(2048, 'a'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        RawResponse r = signIn("", c.query);
        if (c.returnTo.empty()) {
            // Which of the two comes depends on whether an earlier row has already stored the
            // student, so rows can be moved or added freely.
            EXPECT_TRUE(r.status == 201 || r.status == 200) << r.status;
            // The page has to be gone from the cookie set at the start, not just ignored by the
            // callback. The state alone holds no dot, so a dot would show that more was stored.
            EXPECT_EQ(lastStateCookie.find('.'), std::string::npos) << lastStateCookie;
            EXPECT_FALSE(r.has("Location"));
            continue;
        }
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("Location"), c.returnTo);
        const auto cookies = r.values("Set-Cookie");
        ASSERT_EQ(cookies.size(), 2u);
        EXPECT_EQ(cookies[0], expiredStateCookie());
        EXPECT_NE(r.cookie("qel_session"), "");
    }
    // The body of the start's POST is sent on to Google along the 307: it
    // is never read.
    RawResponse viaBody = send(
        "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 14\r\n\r\nreturn_to=%2Fa");
    EXPECT_EQ(viaBody.status, 307);
    const std::string location = viaBody.header("Location");
    // 6 is the length of "state=", which comes last in the URL.
    const std::string state = location.substr(location.rfind("state=") + 6);
    // The cookie is exactly the state, with no page added: return_to counts in the query, not in
    // the form body.
    EXPECT_EQ(viaBody.cookie("qel_state_" + state.substr(0, 8)), "qel_state_" + state.substr(0, 8) + "=" + state);
}

TEST_F(Sessions, TheSignInPageCarriesReturnToEscapedAndLoadsNothing) {
    startService();
    // Decoded, the page is /a?b=1&c="><script>, which would break out of the form's attribute if
    // it were written there as it is.
    RawResponse page = get("/api/auth/signin?return_to=%2Fa%3Fb%3D1%26c%3D%22%3E%3Cscript%3E");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    const std::string policy = page.header("Content-Security-Policy");
    EXPECT_TRUE(policy.starts_with("default-src 'none'; style-src 'sha256-")) << policy;
    // The form posts to this host, whose 307 sends the browser on to the provider. Browsers may
    // apply form-action to the redirect as well, so the provider's origin has to be listed.
    EXPECT_TRUE(policy.ends_with("'; form-action 'self' " + google->baseUrl() + "; frame-ancestors 'none'")) << policy;
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    // The page stays percent-encoded in the form's action. A bare & would cut return_to short
    // after b=1 and lose the rest.
    EXPECT_NE(page.body.find("action=\"/api/auth/OAuth?return_to=%2Fa%3Fb%3D1%26c%3D%22%3E%3Cscript%3E\""),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("<script"), std::string::npos);

    // A page it may not name is dropped: the sign-in returns to the
    // account page, as one given none does.
    RawResponse hostile = get("/api/auth/signin?return_to=%2F%2Fevil.example");
    EXPECT_NE(hostile.body.find("action=\"/api/auth/OAuth?return_to=%2Fapi%2Fauth%2Fsignin\""), std::string::npos)
        << hostile.body;
    EXPECT_EQ(get("/api/auth/signin", "", "HEAD").status, 200);
}

}  // namespace
