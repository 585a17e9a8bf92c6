// The browser's road through the server binary: a sign-in started with a
// page to return to meets pages that say what happened and lead on, the
// account page, sign-out that goes on to a page, requests from other sites
// refused, and one sign-in for several hosts. With the real PostgreSQL
// server and the fake provider standing in for Google.

#include <gtest/gtest.h>

#include <regex>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using testsupport::RawResponse;
using testsupport::ServerProcess;

constexpr std::string_view kAdaId = "100000000000000000001";
constexpr std::string_view kNavigation = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Site: same-origin\r\n";

std::string userInfo(std::string_view email, bool verified = true, std::string_view hd = "qel.edu",
                     std::string_view id = kAdaId) {
    return "{\"id\":\"" + std::string(id) + "\",\"email\":\"" + std::string(email) +
           "\",\"verified_email\":" + (verified ? "true" : "false") + ",\"name\":\"Ada Student\",\"hd\":\"" +
           std::string(hd) + "\"}";
}

class BrowserRoad : public ::testing::Test {
protected:
    void SetUp() override {
        google = fakes::orThrow(fakes::FakeProvider::start());
        db = std::make_unique<pgtest::Database>();
    }
    void startService(std::map<std::string, std::string> extra = {}) {
        extra.emplace("INSTITUTION_NAME", "QEL University");
        testsupport::startService(service, db->server(), *google, extra);
    }

    // One request; headers are whole lines ("Name: value\r\n").
    RawResponse send(const std::string& method, const std::string& target, const std::string& cookie = "",
                     std::string_view headers = {}) {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers);
        if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
        if (method == "POST") req += "Content-Length: 0\r\n";
        auto r = testsupport::request(service->port(), req + "\r\n");
        EXPECT_TRUE(r) << req;
        return r.value_or(RawResponse{});
    }

    // A browser's sign-in from the sign-in page: the start with returnTo
    // (escaped for the query), then the callback with query added to the
    // state, in a jar that holds the state cookie besides jar.
    RawResponse signIn(const std::string& returnTo, const std::string& jar = "",
                       const std::string& query = "&code=4%2Ffake-auth-code") {
        RawResponse start = send("POST", "/api/auth/OAuth?return_to=" + returnTo, jar, kNavigation);
        EXPECT_EQ(start.status, 307) << start.body;
        lastLocation = start.header("Location");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(lastLocation, m, std::regex("state=([^&]+)$"))) << lastLocation;
        callback = "/api/auth/google/callback?state=" + std::string(m[1]) + query;
        jarWithState = start.cookie("qel_state_" + std::string(m[1]).substr(0, 8));
        if (!jar.empty()) jarWithState = jar + "; " + jarWithState;
        return send("GET", callback, jarWithState, kNavigation);
    }

    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<ServerProcess> service;
    std::string lastLocation, callback, jarWithState;
};

// Every failure of a browser's sign-in keeps its status and answers with a
// page that says what happened and starts again with the same return_to;
// the page of a 5xx shows no detail, which goes to the console.
TEST_F(BrowserRoad, EachFailureIsAPageWithAWayOn) {
    struct Case {
        const char* why;
        std::string query;
        std::string token, info;  // what the provider answers; empty: its default
        std::string sql, undo;    // run before the sign-in, and after it
        int status;
        std::string says;
        std::string console;  // a line of a 5xx; empty: none
    } cases[] = {
        {"cancelled at Google", "&error=access_denied", "", "", "", "", 400, "<h2>Sign-in was cancelled.</h2>", ""},
        {"unverified", "&code=c", "", userInfo("ada@qel.edu", false), "", "", 401,
         "<h2>Google has not verified the address of this account.</h2>", ""},
        {"another domain", "&code=c", "", userInfo("eve@elsewhere.example", true, "elsewhere.example"), "", "", 401,
         "<h2>You signed in as eve@elsewhere.example, which cannot sign in here.</h2>", ""},
        {"another account", "&code=c", "", "",
         "INSERT INTO students (id, name, qel_email, verified_email, created_at, updated_at) VALUES "
         "('someone-else', 'Former', 'ada@qel.edu', true, now(), now())",
         "DELETE FROM students", 401, "<h2>This address is registered to another account.</h2>", ""},
        {"Google refuses the client", "&code=c",
         R"({"error":"invalid_client","error_description":"The OAuth client was not found."})", "", "", "", 500,
         "<h2>Sign-in is unavailable right now; try again in a few minutes.</h2>",
         "Sign-in failed: Token exchange failed: oauth2: \"invalid_client\" \"The OAuth client was not found.\""},
        {"the database", "&code=c", "", "", "ALTER TABLE students RENAME TO students_gone",
         "ALTER TABLE students_gone RENAME TO students", 500,
         "<h2>Sign-in is unavailable right now; try again in a few minutes.</h2>",
         "Sign-in failed: Database error: ERROR: relation \"students\" does not exist (SQLSTATE 42P01)"},
    };
    startService({{"ALLOWED_EMAIL_DOMAIN", "qel.edu"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        google->setToken(c.token.empty() ? fakes::jsonAnswer(R"({"access_token":"t","token_type":"Bearer"})")
                                         : fakes::jsonAnswer(c.token, 401));
        google->setUserInfo(fakes::jsonAnswer(c.info.empty() ? userInfo("ada@qel.edu") : c.info));
        if (!c.sql.empty()) db->exec(c.sql);
        const std::size_t printed = service->out().size();
        RawResponse r = signIn("%2Fgrades%3Fterm%3Dfall", "", c.query);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("Cache-Control"), "no-store");
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_TRUE(r.header("Content-Security-Policy").starts_with("default-src 'none'; style-src 'sha256-"));
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
        EXPECT_NE(r.body.find("<title>Sign-in did not finish · QEL University</title>"), std::string::npos);
        EXPECT_NE(r.body.find("action=\"/api/auth/OAuth?return_to=%2Fgrades%3Fterm%3Dfall\""), std::string::npos)
            << "no way to try again: " << r.body;
        EXPECT_EQ(r.cookie("qel_session"), "");
        for (std::string_view detail : {"oauth2", "SQLSTATE", "invalid_client", "students"})
            EXPECT_EQ(r.body.find(detail), std::string::npos) << detail << " shown: " << r.body;
        const std::string out = service->out().substr(printed);
        if (c.console.empty())
            EXPECT_EQ(out.find("Sign-in failed"), std::string::npos) << out;
        else
            EXPECT_NE(out.find(c.console + "\n"), std::string::npos) << out;
        if (!c.undo.empty()) db->exec(c.undo);
    }
    // The other account's page offers no other account; the domain's does.
    google->setToken(fakes::jsonAnswer(R"({"access_token":"t","token_type":"Bearer"})"));
    google->setUserInfo(fakes::jsonAnswer(userInfo("eve@elsewhere.example", true, "elsewhere.example")));
    RawResponse domain = signIn("%2F", "", "&code=c");
    EXPECT_NE(domain.body.find("Only accounts of qel.edu can sign in to QEL University."), std::string::npos);
    EXPECT_NE(domain.body.find("action=\"/api/auth/OAuth?return_to=%2F&amp;prompt=select_account\""), std::string::npos)
        << domain.body;
}

TEST_F(BrowserRoad, AReloadedCallbackOfASignedInBrowserGoesOn) {
    startService();
    RawResponse first = signIn("%2Fgrades");
    ASSERT_EQ(first.status, 303);
    EXPECT_EQ(first.header("Location"), "/grades");
    const std::string session = first.cookie("qel_session");
    // The state cookie is gone; the session cookie came.
    RawResponse again = send("GET", callback, session, kNavigation);
    EXPECT_EQ(again.status, 303);
    EXPECT_EQ(again.header("Location"), "/api/auth/signin");
    EXPECT_EQ(google->tokenRequests(), 1u) << "the code is not spent twice";
    // Signed out, the same reload is the expired link's page; a caller
    // that is no browser gets the plain text it always did.
    RawResponse expired = send("GET", callback, "", kNavigation);
    EXPECT_EQ(expired.status, 400);
    EXPECT_NE(expired.body.find("<h2>This sign-in link has expired or was opened in another browser.</h2>"),
              std::string::npos);
    EXPECT_NE(expired.body.find("action=\"/api/auth/OAuth?return_to=%2Fapi%2Fauth%2Fsignin\""), std::string::npos);
    RawResponse api = send("GET", callback, session);
    EXPECT_EQ(api.status, 400);
    EXPECT_EQ(api.body, "Invalid OAuth state\n");
}

TEST_F(BrowserRoad, TheAccountPageAndSigningOutToAPage) {
    startService();
    const std::string session = signIn("%2F").cookie("qel_session");
    ASSERT_NE(session, "");
    RawResponse account = send("GET", "/api/auth/signin?return_to=%2Fgrades", session);
    EXPECT_EQ(account.status, 200);
    EXPECT_NE(account.body.find("Signed in as Ada Student (ada@qel.edu)"), std::string::npos) << account.body;
    EXPECT_NE(account.body.find("<a class=\"button\" href=\"/grades\">Continue</a>"), std::string::npos);
    EXPECT_NE(account.body.find("Sign out on every device"), std::string::npos);
    // Signed out: the sign-in page as it always was, with a page to return to.
    RawResponse page = send("GET", "/api/auth/signin");
    EXPECT_NE(page.body.find("action=\"/api/auth/OAuth?return_to=%2Fapi%2Fauth%2Fsignin\""), std::string::npos);

    struct Case {
        std::string returnTo, location;
    } cases[] = {
        {"%2Fbye", "/bye"}, {"%2F%2Fevil.example", "/api/auth/signin"},  // a page it may not name: where a sign-in goes
    };
    for (const auto& c : cases) {
        const std::string cookie = signIn("%2F").cookie("qel_session");
        RawResponse out = send("POST", "/api/auth/logout?return_to=" + c.returnTo, cookie, kNavigation);
        EXPECT_EQ(out.status, 303);
        EXPECT_EQ(out.header("Location"), c.location);
        EXPECT_EQ(out.header("Set-Cookie"), "qel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
        EXPECT_EQ(send("GET", "/api/auth/check", cookie).status, 401);
    }
}

TEST_F(BrowserRoad, SigningOutEverywhereEndsEverySessionOfTheStudentOnly) {
    startService();
    const std::string laptop = signIn("%2F").cookie("qel_session");
    const std::string phone = signIn("%2F").cookie("qel_session");
    ASSERT_EQ(send("GET", "/api/auth/check", phone).status, 200);  // remembered by this instance
    google->setUserInfo(fakes::jsonAnswer(userInfo("lin@qel.edu", true, "qel.edu", "200000000000000000002")));
    const std::string someoneElse = signIn("%2F").cookie("qel_session");
    ASSERT_EQ(db->queryValue("SELECT count(*) FROM sessions"), "3");

    RawResponse out = send("POST", "/api/auth/logout?everywhere=1&return_to=%2F", laptop, kNavigation);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM sessions"), "1");
    EXPECT_EQ(send("GET", "/api/auth/check", phone).status, 401) << "dropped from this instance's memory";
    EXPECT_EQ(send("GET", "/api/auth/check", someoneElse).status, 200);
}

// A page on another site may neither start a sign-in nor sign the browser
// out; the service's own pages, listed hosts and callers that are no
// browser go on.
TEST_F(BrowserRoad, RequestsFromOtherSitesAreRefused) {
    startService({{"OAUTH_REDIRECT_URL", "http://localhost:" + std::string("8080") + "/api/auth/google/callback"},
                  {"RETURN_TO_HOSTS", "apps.qel.edu"}});
    struct Case {
        const char* why;
        std::string headers;
        bool refused;
    } cases[] = {
        {"another site", "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n", true},
        {"another site, opaque", "Sec-Fetch-Site: cross-site\r\nOrigin: null\r\n", true},
        {"a listed host", "Sec-Fetch-Site: cross-site\r\nOrigin: https://apps.qel.edu\r\n", false},
        {"same origin", "Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost:8080\r\n", false},
        {"same site", "Sec-Fetch-Site: same-site\r\n", false},
        {"no Sec-Fetch-Site, own origin", "Origin: http://localhost:8080\r\n", false},
        {"no Sec-Fetch-Site, another origin", "Origin: https://evil.example\r\n", true},
        {"neither", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        for (const char* target : {"/api/auth/OAuth?return_to=%2F", "/api/auth/logout"}) {
            RawResponse r = send("POST", target, "qel_session=" + std::string(43, 'a'), c.headers);
            if (c.refused) {
                EXPECT_EQ(r.status, 403) << target;
                EXPECT_EQ(r.body, "Cross-site request refused\n");
                EXPECT_FALSE(r.has("Set-Cookie")) << target;
            } else {
                EXPECT_NE(r.status, 403) << target;
            }
        }
    }
}

TEST_F(BrowserRoad, TheBrowsersSignInHintsTheDomainAndLeavesTheAPIsAsItWas) {
    startService({{"ALLOWED_EMAIL_DOMAIN", "qel.edu"}});
    RawResponse api = send("POST", "/api/auth/OAuth");
    EXPECT_EQ(api.header("Location").find("hd="), std::string::npos) << api.header("Location");
    RawResponse browser = send("POST", "/api/auth/OAuth?return_to=%2F");
    EXPECT_NE(browser.header("Location").find("&hd=qel.edu&redirect_uri="), std::string::npos)
        << browser.header("Location");
    RawResponse another = send("POST", "/api/auth/OAuth?return_to=%2F&prompt=select_account");
    EXPECT_NE(another.header("Location").find("&hd=qel.edu&prompt=select_account&redirect_uri="), std::string::npos)
        << another.header("Location");
    EXPECT_EQ(send("POST", "/api/auth/OAuth?prompt=select_account").header("Location").find("prompt"),
              std::string::npos);
}

TEST_F(BrowserRoad, AtMostFourStateCookiesAreHeld) {
    startService({{"OAUTH_REDIRECT_URL", "https://signin.qel.example/api/auth/google/callback"}});
    std::vector<std::string> jar;
    for (int i = 0; i < 10; ++i) {
        std::string cookies;
        for (const std::string& c : jar) cookies += (cookies.empty() ? "" : "; ") + c;
        RawResponse r = send("POST", "/api/auth/OAuth?return_to=%2F", cookies, kNavigation);
        ASSERT_EQ(r.status, 307);
        // The browser: an expired cookie leaves the jar, a new one joins at its end.
        for (const std::string& v : r.values("Set-Cookie")) {
            const std::string name = v.substr(0, v.find('='));
            std::erase_if(jar, [&](const std::string& c) { return c.starts_with(name + "="); });
            if (v.find("Max-Age=0") == std::string::npos) jar.push_back(r.cookie(name));
        }
        EXPECT_LE(jar.size(), 4u);
    }
    EXPECT_EQ(jar.size(), 4u);
}

// One sign-in for the institution's hosts: the session cookie for their
// domain, and pages to return to on the listed ones.
TEST_F(BrowserRoad, OneSignInForSeveralHosts) {
    startService({{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
                  {"SESSION_COOKIE_DOMAIN", "qel.edu"},
                  {"RETURN_TO_HOSTS", "apps.qel.edu,*.lib.qel.edu"}});
    struct Case {
        std::string returnTo, location;  // empty location: dropped, the JSON answer
    } cases[] = {
        {"https%3A%2F%2Fapps.qel.edu%2Fgrades%3Fterm%3Dfall", "https://apps.qel.edu/grades?term=fall"},
        {"https%3A%2F%2Fsearch.lib.qel.edu%2F", "https://search.lib.qel.edu/"},
        {"https%3A%2F%2Fevil.example%2F", ""},
        {"http%3A%2F%2Fapps.qel.edu%2F", ""},
        {"https%3A%2F%2Fuser%40apps.qel.edu%2F", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returnTo);
        RawResponse r = signIn(c.returnTo);
        const std::string cookie = r.cookie("qel_session");
        if (c.location.empty()) {
            EXPECT_TRUE(r.status == 200 || r.status == 201) << r.status;
        } else {
            EXPECT_EQ(r.status, 303);
            EXPECT_EQ(r.header("Location"), c.location);
        }
        bool found = false;
        for (const std::string& v : r.values("Set-Cookie"))
            if (v.starts_with("__Secure-qel_session=")) {
                found = true;
                EXPECT_TRUE(std::regex_match(v, std::regex("__Secure-qel_session=[A-Za-z0-9_-]{43}; Path=/; "
                                                           "Domain=qel.edu; Max-Age=43200; HttpOnly; Secure; "
                                                           "SameSite=Lax")))
                    << v;
            }
        EXPECT_TRUE(found);
        // The check answers the sub-requests of every application host.
        for (const char* host : {"apps.qel.edu", "search.lib.qel.edu"}) {
            auto check =
                testsupport::request(service->port(), "GET /api/auth/check HTTP/1.1\r\nHost: " + std::string(host) +
                                                          "\r\nCookie: " + cookie + "\r\n\r\n");
            ASSERT_TRUE(check);
            EXPECT_EQ(check->status, 200) << host;
        }
    }
    RawResponse out =
        send("POST", "/api/auth/logout?return_to=https%3A%2F%2Fapps.qel.edu%2F", signIn("%2F").cookie("qel_session"));
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "https://apps.qel.edu/");
    EXPECT_EQ(out.header("Set-Cookie"),
              "__Secure-qel_session=; Path=/; Domain=qel.edu; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
    // The page of GET lets its form lead on to the listed host.
    RawResponse page = send("GET", "/api/auth/logout?return_to=https%3A%2F%2Fapps.qel.edu%2F");
    EXPECT_NE(page.header("Content-Security-Policy").find(" https://apps.qel.edu;"), std::string::npos)
        << page.header("Content-Security-Policy");
}

TEST_F(BrowserRoad, SeveralEmailDomains) {
    startService({{"ALLOWED_EMAIL_DOMAIN", "qel.edu,staff.qel.edu"}});
    struct Case {
        std::string email, hd;
        int status;
    } cases[] = {
        {"ada@staff.qel.edu", "staff.qel.edu", 201},
        {"ada@qel.edu", "qel.edu", 201},
        {"ada@staff.qel.edu", "qel.edu", 401},
        {"ada@elsewhere.example", "elsewhere.example", 401},
    };
    int n = 0;
    for (const auto& c : cases) {
        google->setUserInfo(
            fakes::jsonAnswer(userInfo(c.email, true, c.hd, "30000000000000000000" + std::to_string(n++))));
        RawResponse r = signIn("");  // the API's road
        EXPECT_EQ(r.status, c.status) << c.email << " " << c.hd << ": " << r.body;
    }
    // With two domains Google gets no hint.
    EXPECT_EQ(send("POST", "/api/auth/OAuth?return_to=%2F").header("Location").find("hd="), std::string::npos);
}

}  // namespace
