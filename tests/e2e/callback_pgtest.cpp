// A whole sign-in through the server binary, with the real PostgreSQL
// server and the fake provider standing in for Google.

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeProvider;
using testsupport::RawResponse;
using testsupport::ServerProcess;
using testsupport::serviceEnv;

// The user-info document for the tests that need Google's side to succeed. Its id, name, address
// and picture are the values RegistersThenLogsIn expects to find in the stored row.
constexpr std::string_view kAda =
    R"({"id":"100000000000000000001","email":"ada@qel.edu","verified_email":true,"name":"Ada Student",)"
    R"("picture":"https://pictures.example/ada.png","hd":"qel.edu"})";

std::string userInfo(std::string_view name, std::string_view email,
                     std::string_view more = R"("verified_email":true)") {
    return "{\"id\":\"id-" + std::string(email) + "\",\"email\":\"" + std::string(email) + "\",\"name\":\"" +
           std::string(name) + "\"," + std::string(more) + "}";
}

// Sets the status and content type freely, for provider answers that are not well-formed JSON
// documents, such as an HTML error page or an empty body.
fakes::Answer page(int status, std::string type, std::string body) {
    fakes::Answer a;
    a.status = status;
    a.contentType = std::move(type);
    a.body = std::move(body);
    return a;
}

// A browser's sign-in: the POST that sets the state cookie, then the
// callback as Google would send the browser back.
struct Browser {
    // Has to be the port of a running server before start() is called.
    int port;
    // Both are overwritten by each start(). The cookie is kept as a whole name=value pair, ready
    // to be put in a Cookie header or joined to another with "; ".
    std::string state, cookie;

    // Returns void because the fatal assertions need it. They leave only this function, so after a
    // failure here the caller goes on with whatever state and cookie were there before.
    void start() {
        auto r = testsupport::request(port, "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 307);
        std::smatch m;
        std::string location = r->header("Location");
        // The pattern is anchored at the end, so the state has to be the last parameter of the
        // redirect's address.
        ASSERT_TRUE(std::regex_search(location, m, std::regex("state=([^&]+)$")));
        state = m[1];
        // The cookie's name carries the first eight characters of the state: a state of
        // abcdefgh1234 is kept under qel_state_abcdefgh. That lets several sign-ins run side by
        // side in one browser.
        cookie = r->cookie("qel_state_" + state.substr(0, 8));
    }

    // The cookie line has three meanings: "-" sends the cookie that start() kept, an empty string
    // sends no Cookie header at all, and anything else is sent as it stands. The Browser ignores
    // Set-Cookie in the answer, so a test may send a spent cookie again.
    RawResponse callback(const std::string& query, const std::string& method = "GET", std::string cookieLine = "-") {
        if (cookieLine == "-") cookieLine = cookie;
        std::string req = method + " /api/auth/google/callback?" + query + " HTTP/1.1\r\nHost: x\r\n";
        if (!cookieLine.empty()) req += "Cookie: " + cookieLine + "\r\n";
        // A HEAD answer may state a Content-Length with no body behind it, so the reader is told
        // when the method is HEAD.
        auto r = testsupport::request(port, req + "\r\n", method == "HEAD");
        EXPECT_TRUE(r);
        // A missing answer has been recorded as a failure by now. The empty response lets the
        // caller's comparisons run and fail without touching an empty optional.
        return r.value_or(RawResponse{});
    }

    // Every call begins anew with its own state, so two calls on one Browser are two separate
    // sign-ins. The code holds an escaped slash, which shows whether the server decodes the query.
    RawResponse signIn(const std::string& method = "GET") {
        start();
        return callback("state=" + state + "&code=4%2Ffake-auth-code&scope=email", method);
    }
};

// Each test gets its own provider and database from SetUp, but has to call startService itself,
// because the environment is fixed when the server process starts. The browser is usable only
// after that call.
class Callback : public ::testing::Test {
protected:
    void SetUp() override {
        google = fakes::orThrow(FakeProvider::start());
        db = std::make_unique<pgtest::Database>();
    }
    // The entries in extra go to the server's environment settings. The browser is replaced
    // because the port is known only once the service runs, and any earlier state is dropped with
    // it.
    void startService(std::map<std::string, std::string> extra = {}) {
        testsupport::startService(service, db->server(), *google, extra);
        browser = Browser{service->port(), {}, {}};
    }
    // The condition is pasted into the statement as SQL. Soft-deleted rows are counted too, as
    // nothing here filters on deleted_at.
    std::string rows(const std::string& where = "true") {
        return db->queryValue("SELECT count(*) FROM students WHERE " + where);
    }

    // Members are destroyed in reverse order, so the service ends before the database and the
    // provider it talks to.
    std::unique_ptr<FakeProvider> google;
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<ServerProcess> service;
    Browser browser{};
};

TEST_F(Callback, RegistersThenLogsIn) {
    startService();
    RawResponse first = browser.signIn();
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.body, R"({"message": "Registration successful", "user": "Ada Student"})");
    // Max-Age=0 makes a browser drop the cookie, and it matches the stored one only if the name
    // and the path are the same, so both are compared in full.
    EXPECT_EQ(first.header("Set-Cookie"), "qel_state_" + browser.state.substr(0, 8) +
                                              "=; Path=/api/auth/google/callback; Max-Age=0; HttpOnly; SameSite=Lax");

    // Joins the row into one string. In SQL a null operand makes the whole concatenation null, so
    // a match also proves that no listed column is null; the empty qel_net_id shows as two bars in
    // a row.
    EXPECT_EQ(db->queryValue("SELECT id || '|' || name || '|' || qel_net_id || '|' || qel_email || '|' || "
                             "profile_pic || '|' || verified_email || '|' || (created_at = updated_at) || '|' || "
                             "(deleted_at IS NULL) FROM students"),
              "100000000000000000001|Ada Student||ada@qel.edu|https://pictures.example/ada.png|true|true|true");

    // The same document again: the address is now found, so the answer is 200 and no row is added.
    RawResponse second = browser.signIn();
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, R"({"message": "Login successful", "user": "Ada Student"})");
    EXPECT_EQ(rows(), "1");

    std::string out = service->out();
    auto registering = out.find("Registering New User\n");
    auto logging = out.find("Logging in Existing User\n");
    // Fatal because the position is used below as the length of a substring; with npos the search
    // would cover the whole log and not just what came before the registration.
    ASSERT_NE(registering, std::string::npos) << out;
    EXPECT_NE(logging, std::string::npos) << out;
    // This alone would also hold if the second line were absent, since npos is the largest value;
    // the check before it rules that out.
    EXPECT_LT(registering, logging);
    // The first lookup missed and the ORM logged it, with the statement.
    EXPECT_TRUE(std::regex_search(
        out.substr(0, registering),
        std::regex("\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[31;1m\\S+authHandle\\.cpp:\\d+ "
                   "\x1b\\[35;1mrecord not found\n\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] "
                   "\x1b\\[34;1m\\[rows:0\\]\x1b\\[0m SELECT \\* FROM \"students\" WHERE "
                   "qel_email = 'ada@qel.edu' AND \"students\".\"deleted_at\" IS NULL ORDER BY "
                   "\"students\".\"id\" LIMIT 1\n")))
        << out;
    // The authorization code is searched for without its "4/" prefix, so that both the escaped and
    // the decoded form would be caught.
    for (const char* secret : {"secret-1", "fake-access-token", "fake-auth-code", db->server().password.c_str()})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

TEST_F(Callback, TheProviderSeesTheExactTokenAndUserInfoRequests) {
    startService();
    ASSERT_EQ(browser.signIn().status, 201);
    auto token = google->received("/token");
    // Exactly one request, so a repeated exchange of the same code would fail here; it also guards
    // the indexing below.
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
    // The client's credentials travel in the form body, so they must not be sent as an
    // Authorization header as well.
    EXPECT_FALSE(token[0].headers.has("Authorization"));
    // The body is compared as a whole, so the order of the fields counts too. The code arrives as
    // 4%2F in the callback, is decoded to 4/ and escaped once more here; passing it on undecoded
    // would give 4%252F.
    EXPECT_EQ(token[0].body,
              "client_id=client-1&client_secret=secret-1&code=4%2Ffake-auth-code&grant_type=authorization_code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                  std::to_string(service->port()) + "%2Fapi%2Fauth%2Fgoogle%2Fcallback");
    auto info = google->received("/oauth2/v2/userinfo");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].method, "GET");
    // The token is the one the provider handed out in its answer to the token request.
    EXPECT_EQ(info[0].headers.get("Authorization"), "Bearer fake-access-token");
}

TEST_F(Callback, ReturningStudentIsGreetedWithTheNameSentThisTime) {
    startService();
    google->setUserInfo(fakes::jsonAnswer(userInfo("Grace", "grace@qel.edu")));
    ASSERT_EQ(browser.signIn().status, 201);
    // The raw string holds JSON escapes, so the name decodes to Grace "Amazing" H\opper. The
    // answer below must escape it again to remain valid JSON.
    google->setUserInfo(fakes::jsonAnswer(userInfo(R"(Grace \"Amazing\" H\\opper)", "grace@qel.edu")));
    RawResponse again = browser.signIn();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"message": "Login successful", "user": "Grace \"Amazing\" H\\opper"})");
    // A login reads the row but does not update it, so the name from the registration stays.
    EXPECT_EQ(db->queryValue("SELECT name FROM students"), "Grace");
}

TEST_F(Callback, RefusesBadCallbacksBeforeAnyWork) {
    startService();
    // One sign-in serves all rows. The last two both pass the state check with the same cookie,
    // although the first of them was told to drop it.
    browser.start();
    struct Case {
        std::string query;
        std::string cookie;
        int status;
        std::string body;
    };
    const std::string s = browser.state;
    // The rows follow the order of the checks: state first, then code. Adding x to the state
    // leaves its first eight characters alone, so the cookie is still found by name and only the
    // comparison of values can refuse it. The row with "=other" does the same from the cookie's
    // side.
    const Case cases[] = {
        {"code=abc", browser.cookie, 400, "Invalid OAuth state\n"},
        {"state=&code=abc", browser.cookie, 400, "Invalid OAuth state\n"},
        {"state=" + s + "x&code=abc", browser.cookie, 400, "Invalid OAuth state\n"},
        {"state=" + s + "&code=abc", "", 400, "Invalid OAuth state\n"},
        {"state=" + s + "&code=abc", "qel_state_" + s.substr(0, 8) + "=other", 400, "Invalid OAuth state\n"},
        {"state=" + s, browser.cookie, 400, "Code not found\n"},
        {"state=" + s + "&code=", browser.cookie, 400, "Code not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " / " + c.cookie);
        RawResponse r = browser.callback(c.query, "GET", c.cookie);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        // A refused state leaves the browser's cookie; a missing code
        // comes after the state check and spends it.
        EXPECT_EQ(r.has("Set-Cookie"), c.body == "Code not found\n");
    }
    // No row may cause a token request, not even those that pass the state check.
    EXPECT_TRUE(google->received("/token").empty());
}

TEST_F(Callback, FailuresOfGoogleAndOfTheDocument) {
    startService();
    struct Case {
        const char* why;
        fakes::Answer token;
        fakes::Answer info;
        int status;
        std::string bodyPrefix;
    };
    // Where the token answer is bad, the sign-in ends there and the user-info answer is only a
    // filler. A verified_email that is false, null or absent is refused alike, even with no
    // allowed domain configured. Only one row may register Ada: the rows share a database, so a
    // second one would get 200 instead of 201.
    const Case cases[] = {
        {"token error with description",
         fakes::jsonAnswer(R"({"error":"invalid_grant","error_description":"Bad Request"})", 400),
         fakes::jsonAnswer(std::string(kAda)), 500,
         "Token exchange failed: oauth2: \"invalid_grant\" \"Bad Request\"\n"},
        {"token error without code", page(502, "text/html", "<h1>down</h1>"), fakes::jsonAnswer(std::string(kAda)), 500,
         "Token exchange failed: oauth2: cannot fetch token: 502 Bad Gateway\nResponse: <h1>down</h1>\n"},
        {"token without access_token", fakes::jsonAnswer(R"({"token_type":"Bearer"})"),
         fakes::jsonAnswer(std::string(kAda)), 500,
         "Token exchange failed: oauth2: server response missing access_token\n"},
        {"form token", fakes::formAnswer("access_token=form-token&token_type=bearer&expires_in=3600"),
         fakes::jsonAnswer(std::string(kAda)), 201, "{\"message\": \"Registration successful\""},
        {"user-info not JSON", fakes::jsonAnswer(R"({"access_token":"t","token_type":"Bearer"})"),
         page(500, "text/html", "<html>oops</html>"), 500,
         "Failed to parse user info: invalid character '<' looking for beginning of value"},
        {"user-info empty", fakes::jsonAnswer(R"({"access_token":"t"})"), page(200, "application/json", ""), 500,
         "Failed to parse user info: unexpected end of JSON input\n"},
        {"unverified", fakes::jsonAnswer(R"({"access_token":"t"})"),
         fakes::jsonAnswer(userInfo("Eve", "eve@qel.edu", R"("verified_email":false)")), 401,
         "Unauthorized: Email domain not allowed\n"},
        {"verified null", fakes::jsonAnswer(R"({"access_token":"t"})"),
         fakes::jsonAnswer(userInfo("Eve", "eve@qel.edu", R"("verified_email":null)")), 401,
         "Unauthorized: Email domain not allowed\n"},
        {"verified absent", fakes::jsonAnswer(R"({"access_token":"t"})"),
         fakes::jsonAnswer(userInfo("Eve", "eve@qel.edu", R"("hd":"qel.edu")")), 401,
         "Unauthorized: Email domain not allowed\n"},
        {"no address at all", fakes::jsonAnswer(R"({"access_token":"t"})"),
         fakes::jsonAnswer(R"({"id":"x","name":"Nobody","verified_email":true})"), 401,
         "Unauthorized: Email domain not allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both answers are replaced before each sign-in, so nothing carries over from the previous
        // row.
        google->setToken(c.token);
        google->setUserInfo(c.info);
        RawResponse r = browser.signIn();
        EXPECT_EQ(r.status, c.status);
        // Only the start is compared, because some rows give just the first part of a longer
        // message.
        EXPECT_TRUE(r.body.starts_with(c.bodyPrefix)) << r.body;
        // Past the state check the state is spent, whatever comes next.
        EXPECT_EQ(r.header("Set-Cookie"), "qel_state_" + browser.state.substr(0, 8) +
                                              "=; Path=/api/auth/google/callback; Max-Age=0; HttpOnly; SameSite=Lax");
    }
    // Only the form-token case reached the database.
    EXPECT_EQ(rows(), "1");
}

TEST_F(Callback, UnreachableUserInfoIsAGetFailure) {
    // A port with no listener, so the connection itself fails. Only the user-info address is
    // changed; the token exchange before it still succeeds.
    int closed = testsupport::freePort();
    startService({{"GOOGLE_USERINFO_URL", "http://127.0.0.1:" + std::to_string(closed) + "/oauth2/v2/userinfo"}});
    RawResponse r = browser.signIn();
    EXPECT_EQ(r.status, 500);
    // The rest of the message is the connection error, which is left open here.
    EXPECT_TRUE(r.body.starts_with("Failed to get user info: Get \"http://127.0.0.1:" + std::to_string(closed) +
                                   "/oauth2/v2/userinfo\": "))
        << r.body;
}

TEST_F(Callback, DatabaseFailuresCarryTheServersText) {
    startService();
    // A soft-deleted row is not found, and the insert then hits its key.
    db->exec(
        "INSERT INTO students (id, qel_email, name, deleted_at) VALUES "
        "('100000000000000000001', 'ada@qel.edu', 'Old Ada', now())");
    // The lookup skips rows with deleted_at set, so the server takes Ada for new and inserts the
    // same id, which the primary key refuses.
    RawResponse deleted = browser.signIn();
    EXPECT_EQ(deleted.status, 500);
    EXPECT_TRUE(
        deleted.body.starts_with("Failed to register user: ERROR: duplicate key value violates unique "
                                 "constraint"))
        << deleted.body;
    // The name of the constraint stands between the two checked parts and is not pinned down.
    EXPECT_TRUE(deleted.body.ends_with("(SQLSTATE 23505)\n")) << deleted.body;

    // Without the table the lookup already fails, which gives a different message from the failed
    // insert above.
    db->exec("DROP TABLE students");
    RawResponse missing = browser.signIn();
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "Database error: ERROR: relation \"students\" does not exist (SQLSTATE 42P01)\n");
}

TEST_F(Callback, AllowedDomainNeedsTheAddressAndTheManagedAccount) {
    startService({{"ALLOWED_EMAIL_DOMAIN", "qel.edu"}});
    struct Case {
        std::string doc;
        int status;
    };
    const Case cases[] = {
        {userInfo("Out", "out@elsewhere.example", R"("verified_email":true,"hd":"elsewhere.example")"), 401},
        // Every address the document gives must pass, the stored one and Google's.
        {userInfo("Two", "two@elsewhere.example", R"("verified_email":true,"hd":"qel.edu","qel_email":"two@qel.edu")"),
         401},
        {userInfo("Two", "two@qel.edu", R"("verified_email":true,"hd":"qel.edu","qel_email":"two@elsewhere.example")"),
         401},
        {userInfo("Trick", "a@evil.example@qel.edu", R"("verified_email":true,"hd":"qel.edu")"), 401},
        {userInfo("Private", "private@qel.edu", R"("verified_email":true)"), 401},
        {userInfo("Lin", "lin@QEL.edu", R"("verified_email":true,"hd":"qel.edu")"), 201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        google->setUserInfo(fakes::jsonAnswer(c.doc));
        EXPECT_EQ(browser.signIn().status, c.status);
    }
    // Only Lin was stored; a refused sign-in leaves no row.
    EXPECT_EQ(rows(), "1");
}

TEST_F(Callback, HeadRunsTheWholeCallback) {
    startService();
    RawResponse r = browser.signIn("HEAD");
    EXPECT_EQ(r.status, 201);
    // The length is that of the body a GET would have had, 61 bytes here, while the body itself
    // stays empty.
    EXPECT_EQ(
        r.header("Content-Length"),
        std::to_string(std::string_view(R"({"message": "Registration successful", "user": "Ada Student"})").size()));
    EXPECT_EQ(r.body, "");
    // HEAD has the same effect as GET: the student is registered.
    EXPECT_EQ(rows(), "1");
}

TEST_F(Callback, SignInsStartedInTwoTabsEachFinish) {
    startService();
    Browser first{service->port(), {}, {}}, second{service->port(), {}, {}};
    first.start();
    second.start();
    // One browser: both state cookies travel with each callback.
    const std::string jar = first.cookie + "; " + second.cookie;
    // Takes the Browser as an argument, so that each callback carries its own state while the jar
    // is the same for both.
    auto query = [](const Browser& x) { return "state=" + x.state + "&code=4%2Ffake-auth-code"; };
    EXPECT_EQ(first.callback(query(first), "GET", jar).status, 201);
    // Both tabs sign in the same student, so the second finds the row the first one stored and
    // gets 200.
    EXPECT_EQ(second.callback(query(second), "GET", jar).status, 200);
}

TEST_F(Callback, APlantedSecondCookieOfTheSameNameIsRefused) {
    startService();
    browser.start();
    // Has the right name, and its value even begins with the same eight characters as the real
    // state, so a comparison of that prefix alone would accept it.
    const std::string planted =
        "qel_state_" + browser.state.substr(0, 8) + "=" + browser.state.substr(0, 8) + "planted";
    // Both orders are tried, since a server that took only the first or only the last cookie of a
    // name would pass one of them.
    for (const std::string& jar : {planted + "; " + browser.cookie, browser.cookie + "; " + planted}) {
        RawResponse r = browser.callback("state=" + browser.state + "&code=4%2Ffake-auth-code", "GET", jar);
        EXPECT_EQ(r.status, 400) << jar;
        EXPECT_EQ(r.body, "Invalid OAuth state\n");
    }
    EXPECT_TRUE(google->received("/token").empty());
}

TEST_F(Callback, ConcurrentFirstSignInsStoreOneRow) {
    startService();
    Browser a{service->port(), {}, {}}, b{service->port(), {}, {}};
    // Both states are fetched beforehand, so that only the callbacks overlap.
    a.start();
    b.start();
    auto query = [](const Browser& x) { return "state=" + x.state + "&code=4%2Ffake-auth-code"; };
    // Without launch::async the call might be deferred until get(), and the two callbacks would
    // run one after the other.
    auto fa = std::async(std::launch::async, [&] { return a.callback(query(a)); });
    auto fb = std::async(std::launch::async, [&] { return b.callback(query(b)); });
    // Both answers are awaited before the rows are counted.
    int sa = fa.get().status, sb = fb.get().status;
    EXPECT_EQ(rows(), "1");
    // The comparisons add up as 0 or 1, so exactly one of the two may have registered the student.
    EXPECT_EQ((sa == 201) + (sb == 201), 1) << sa << " " << sb;
    // The other callback either found the row already there and got 200, or looked too early and
    // had its insert refused, which gives 500.
    EXPECT_TRUE(sa == 500 || sa == 200 || sb == 500 || sb == 200) << sa << " " << sb;
}

TEST(CallbackOverTls, TrustsOnlyTheConfiguredAuthorities) {
    fakes::ServeOptions tls;
    tls.tls = true;
    auto google = FakeProvider::start(tls);
    ASSERT_TRUE(google) << google.error();
    pgtest::Database db;
    // The same settings are used for both servers; only the certificate variables differ between
    // them.
    auto env = serviceEnv(db.server(), **google);

    env["SSL_CERT_FILE"] = (*google)->caFile();
    {
        // The block ends this server before the second one is started with other settings.
        ServerProcess trusting(env);
        ASSERT_TRUE(trusting.waitForOut("Successfully connected to the database\n"));
        Browser browser{trusting.port(), {}, {}};
        RawResponse r = browser.signIn();
        EXPECT_EQ(r.status, 201) << r.body;
    }
    // Both variables point nowhere, since certificates can be loaded from a file or from a
    // directory; changing only one would leave the other source in use.
    env["SSL_CERT_FILE"] = "/nonexistent/ca.pem";
    env["SSL_CERT_DIR"] = "/nonexistent";
    ServerProcess doubting(env);
    ASSERT_TRUE(doubting.waitForOut("Successfully connected to the database\n"));
    Browser browser{doubting.port(), {}, {}};
    RawResponse r = browser.signIn();
    EXPECT_EQ(r.status, 500);
    // The token request is the server's first contact with the provider, so the refused
    // certificate shows up there. The reason after the address is left open.
    EXPECT_TRUE(r.body.starts_with("Token exchange failed: Post \"" + (*google)->tokenUrl() + "\": ")) << r.body;
}

// An https endpoint's redirect to plain http is not followed: neither the
// code and the secret of the token request nor the bearer token leave TLS.
TEST(CallbackOverTls, RedirectsFromHttpsToHttpAreRefused) {
    auto google = FakeProvider::start({.tls = true});
    ASSERT_TRUE(google) << google.error();
    // The target of the redirects. It would answer normally, so a redirect that was followed would
    // show in its record of requests.
    auto plain = FakeProvider::start();
    ASSERT_TRUE(plain) << plain.error();
    pgtest::Database db;
    auto env = serviceEnv(db.server(), **google);
    env["SSL_CERT_FILE"] = (*google)->caFile();
    ServerProcess service(env);
    ASSERT_TRUE(service.waitForOut("Successfully connected to the database\n")) << service.out();
    Browser browser{service.port(), {}, {}};

    auto moved = [](int status, std::string location) {
        fakes::Answer a = page(status, "text/plain", "moved");
        a.location = std::move(location);
        return a;
    };
    // A 307 repeats the method and the body, so following it would post the code and the client
    // secret in plain text. The second row lets the token exchange succeed and redirects the
    // request that carries the bearer token. Both messages name the address redirected to, not the
    // one first asked.
    const struct {
        const char* why;
        fakes::Answer token, info;
        std::string body;
    } cases[] = {
        {"the token request", moved(307, (*plain)->tokenUrl()), fakes::jsonAnswer(std::string(kAda)),
         "Token exchange failed: Post \"" + (*plain)->tokenUrl() + "\": redirect from https to http not followed\n"},
        {"the user-info request", fakes::jsonAnswer(R"({"access_token":"t","token_type":"Bearer"})"),
         moved(302, (*plain)->userInfoUrl()),
         "Failed to get user info: Get \"" + (*plain)->userInfoUrl() +
             "\": redirect from https to http not followed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        (*google)->setToken(c.token);
        (*google)->setUserInfo(c.info);
        RawResponse r = browser.signIn();
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, c.body);
    }
    // Asked without a path, so a request to any address of the plain provider would count. The
    // error messages alone would not prove that nothing was sent.
    EXPECT_TRUE((*plain)->received().empty());
}

}  // namespace
