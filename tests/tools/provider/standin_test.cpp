// The stand-in provider's answers, request by request, with the clock in
// the test's hands.

#include "provider/standin.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "http/form.hpp"
#include "provider/google.hpp"

namespace {

using namespace std::chrono_literals;
using provider::Clock;
using provider::Received;
using provider::Reply;

constexpr std::string_view kRedirect = "http://localhost:8080/api/auth/google/callback";
// kRedirect percent-encoded by hand. The two must change together: requests carry this form, while
// the provider is set up with the plain one and answers a mismatch when they differ.
constexpr std::string_view kRedirectEscaped = "http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback";
constexpr std::string_view kScope = "https://www.googleapis.com/auth/userinfo.email";

// Splits the target at its first '?'. Without one, find gives npos, so substr takes the whole
// target as the path and the query keeps its default.
Received request(std::string method, std::string target, std::string body = "") {
    Received in;
    in.method = std::move(method);
    in.target = std::move(target);
    const auto q = in.target.find('?');
    in.path = in.target.substr(0, q);
    if (q != std::string::npos) in.query = in.target.substr(q + 1);
    in.body = std::move(body);
    // The picture address expected in the user info documents has this same host and port, so a
    // change here must be made there too.
    in.headers.add("Host", "127.0.0.1:4000");
    return in;
}

// The state goes in as it stands, so a caller passes it already escaped. Several tests edit this
// text by searching for its pieces, so its parameter names and values have to keep their spelling.
std::string authQuery(std::string_view state = "st-1") {
    return "access_type=offline&client_id=client-1&redirect_uri=" + std::string(kRedirectEscaped) +
           "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email&state=" +
           std::string(state);
}

// The form fields of one choice on the authorization page.
std::string approveForm(std::string_view student, std::string_view state = "st-1") {
    // student is a run of whole fields, such as "name=Ada&email=ada%40qel.edu", or "deny=true" for
    // a refusal. It is appended unescaped, so its values must be escaped by the caller.
    return "client_id=client-1&redirect_uri=" + std::string(kRedirectEscaped) +
           "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email&state=" + std::string(state) + "&" +
           std::string(student);
}

// The code is put in without escaping, which fits what codeOf returns: 4%2F... straight from the
// Location header. Escaping it again would turn the % into %25 and name another code.
std::string tokenForm(std::string_view code, std::string_view more = "") {
    return "client_id=client-1&client_secret=secret-1&code=" + std::string(code) +
           "&grant_type=authorization_code&redirect_uri=" + std::string(kRedirectEscaped) + std::string(more);
}

// The code in a Location header, still escaped.
std::string codeOf(const Reply& r) {
    std::smatch m;
    const std::string location(r.response.headers.get("Location"));
    // The match stops at the next &, so the scope that follows the code is left out. An answer
    // without a code, such as a denial, gives an empty string.
    return std::regex_search(location, m, std::regex("[?&]code=([^&]+)")) ? m[1].str() : std::string();
}

// The access token of a token answer, or empty.
std::string tokenIn(const Reply& r) {
    std::smatch m;
    return std::regex_search(r.response.body, m, std::regex("\"access_token\":\"([^\"]+)\"")) ? m[1].str()
                                                                                              : std::string();
}

struct StandInTest : ::testing::Test {
    // GoogleTest builds a new fixture for each TEST_F, so codes, tokens and changed settings never
    // carry over from one test to the next.
    provider::StandIn s{
        {"client-1", "secret-1", std::string(kRedirect), "http://localhost:8080/api/auth/signin"}, {}, {}};
    // The only time the provider is given. It stands still until a test adds to it, so expiry can
    // be checked to the second without waiting.
    Clock::time_point now = Clock::now();

    Reply send(const Received& in) { return provider::answer(s, in, now); }
    Reply post(std::string target, std::string body) {
        return send(request("POST", std::move(target), std::move(body)));
    }

    // Picks a student on the authorization page; gives the escaped code.
    std::string signIn(std::string_view student = "name=Ada+Student&email=ada%40qel.edu&hd=qel.edu&verified=true") {
        // Posts the choice straight to the approval path, without loading the authorization page
        // first. The check on 302 does not end the test; on another status codeOf most likely
        // finds nothing and later steps fail too.
        Reply r = post(std::string(provider::kApprovePath), approveForm(student));
        EXPECT_EQ(r.response.status, 302);
        return codeOf(r);
    }
    // Exchanges a code; gives the access token, or the error answer's body.
    std::string exchange(std::string_view code, int expectStatus = 200) {
        // Returns the error body on any status but 200, so a test that expects a refusal can
        // compare its exact text in the same call.
        Reply r = post(std::string(provider::kTokenPath), tokenForm(code));
        EXPECT_EQ(r.response.status, expectStatus) << r.response.body;
        return r.response.status == 200 ? tokenIn(r) : r.response.body;
    }
    Reply userInfo(std::string_view token) {
        Received in = request("GET", std::string(provider::kUserInfoPath));
        in.headers.add("Authorization", "Bearer " + std::string(token));
        return send(in);
    }
};

TEST_F(StandInTest, StartPageLinksToTheServicesSignInPage) {
    Reply r = send(request("GET", "/"));
    EXPECT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.response.body.find(R"(<a class="primary" href="http://localhost:8080/api/auth/signin">)"),
              std::string::npos)
        << r.response.body;
}

TEST_F(StandInTest, AuthorizationPageOffersStudentsAndCarriesTheRequestOnEscaped) {
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // The state decodes to a"><script>. Written raw into the hidden field it would close the
        // attribute and open a tag, so the page has to carry it as a&#34;&gt;&lt;script&gt;.
        Reply r = send(request(method, std::string(provider::kAuthPath) + "?" + authQuery("a%22%3E%3Cscript%3E")));
        ASSERT_EQ(r.response.status, 200) << r.response.body;
        const std::string& page = r.response.body;
        EXPECT_EQ(page.find("<script>"), std::string::npos);
        EXPECT_NE(page.find(R"(<input type="hidden" name="state" value="a&#34;&gt;&lt;script&gt;">)"),
                  std::string::npos);
        EXPECT_NE(page.find(R"(<input type="hidden" name="redirect_uri" value=")" + std::string(kRedirect) + "\">"),
                  std::string::npos);
        // Each preset student must be on the page, and the text field after them takes an address
        // typed by hand.
        for (const auto& student : provider::testStudents()) EXPECT_NE(page.find(student.email), std::string::npos);
        EXPECT_NE(page.find(R"(<input type="text" name="email")"), std::string::npos);
        EXPECT_EQ(r.response.headers.get("Cache-Control"), "no-store");
    }
    // The POST that a 307 carries over keeps its parameters in the query;
    // a form body fills in what the query lacks.
    Reply fromBody = post(std::string(provider::kAuthPath), authQuery());
    EXPECT_EQ(fromBody.response.status, 200);
}

TEST_F(StandInTest, AuthorizationRequestsAreCheckedBeforeAnyPage) {
    struct Case {
        std::string from, to;  // replaced in a good query
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"client_id=client-1", "client_id=", 400, "Error 400: invalid_request"},
        {"client_id=client-1", "client_id=other", 401, "Error 401: invalid_client"},
        {"redirect_uri=http", "redirect_uri=x", 400, "Error 400: redirect_uri_mismatch"},
        {"%2Fcallback", "%2Fcallback%2F", 400, "Error 400: redirect_uri_mismatch"},
        {"localhost", "127.0.0.1", 400, "Error 400: redirect_uri_mismatch"},
        {"redirect_uri=" + std::string(kRedirectEscaped), "redirect_uri=", 400,
         "Missing required parameter: redirect_uri"},
        {"response_type=code", "response_type=token", 400, "Error 400: unsupported_response_type"},
        {"response_type=code", "x=y", 400, "Missing required parameter: response_type"},
        {"scope=https", "scop=https", 400, "Missing required parameter: scope"},
    };
    for (const auto& c : cases) {
        std::string query = authQuery();
        // Replaces the first occurrence only. If a row's text is not in the query, find gives npos
        // and replace throws std::out_of_range, so a row that no longer fits authQuery fails
        // instead of passing unnoticed.
        query.replace(query.find(c.from), c.from.size(), c.to);
        SCOPED_TRACE(query);
        Reply r = send(request("GET", std::string(provider::kAuthPath) + "?" + query));
        EXPECT_EQ(r.response.status, c.status);
        // These errors are shown on the spot and never sent on by redirect, since the address to
        // redirect to may be the very thing that was refused.
        EXPECT_FALSE(r.response.headers.has("Location"));
        EXPECT_NE(r.response.body.find(c.error), std::string::npos) << r.response.body;
    }
}

TEST_F(StandInTest, ApprovalSendsTheBrowserBackWithStateAndCode) {
    // st%2B1 is the state st+1. It has to come back escaped, because a bare + in a query would be
    // read as a space and the service would see another state.
    Reply r = post(std::string(provider::kApprovePath), approveForm("name=Ada&email=ada%40qel.edu", "st%2B1"));
    ASSERT_EQ(r.response.status, 302);
    const std::string location(r.response.headers.get("Location"));
    // regex_match covers the whole header, so the order state, code, scope is fixed too. The code
    // is 4/ and 48 hex digits, with its slash escaped as %2F.
    EXPECT_TRUE(std::regex_match(
        location, std::regex(std::string(kRedirect) + R"(\?state=st%2B1&code=4%2F[0-9a-f]{48}&scope=https%3A%2F%2F)"
                                                      R"(www\.googleapis\.com%2Fauth%2Fuserinfo\.email)")))
        << location;
    // Choosing the same student twice must give two different codes.
    EXPECT_NE(codeOf(r),
              codeOf(post(std::string(provider::kApprovePath), approveForm("name=Ada&email=ada%40qel.edu"))));

    // A denial carries an error and the state, but no code.
    Reply denied = post(std::string(provider::kApprovePath), approveForm("deny=true"));
    EXPECT_EQ(denied.response.headers.get("Location"), std::string(kRedirect) + "?error=access_denied&state=st-1");

    // The form comes from the browser: its client and address are checked again.
    std::string forged = approveForm("name=Ada&email=ada%40qel.edu");
    // The 9 is the length of "localhost", whose first occurrence is in redirect_uri. The refusal
    // must not redirect, or the browser would be sent to the changed address.
    forged.replace(forged.find("localhost"), 9, "evil.example");
    Reply refused = post(std::string(provider::kApprovePath), forged);
    EXPECT_EQ(refused.response.status, 400);
    EXPECT_FALSE(refused.response.headers.has("Location"));

    Reply noAddress = post(std::string(provider::kApprovePath), approveForm("name=Ada&email="));
    EXPECT_EQ(noAddress.response.status, 400);
    EXPECT_FALSE(noAddress.response.headers.has("Location"));
}

TEST_F(StandInTest, TheStudentChosenIsTheDocumentGoogleWouldGive) {
    struct Case {
        std::string form;
        std::string document;
    };
    const std::string picture = R"("picture":"http://127.0.0.1:4000/avatar.svg")";
    // The rows differ in their optional fields. An empty hd leaves hd out of the document, and a
    // form without verified gives verified_email false. The third name decodes to Eve "E" \, whose
    // quotes and backslash must be escaped in the JSON.
    const Case cases[] = {
        {"name=Ada+Student&email=ada%40qel.edu&hd=qel.edu&verified=true",
         R"({"id":")" + provider::accountId("ada@qel.edu") +
             R"(","email":"ada@qel.edu","verified_email":true,"name":"Ada Student",)" + picture +
             R"(,"hd":"qel.edu"})"},
        {"name=Sam&email=sam%40example.com&hd=&verified=true",
         R"({"id":")" + provider::accountId("sam@example.com") +
             R"(","email":"sam@example.com","verified_email":true,"name":"Sam",)" + picture + "}"},
        {"name=Eve+%22E%22+%5C&email=eve%40qel.edu&hd=qel.edu",
         R"({"id":")" + provider::accountId("eve@qel.edu") +
             R"(","email":"eve@qel.edu","verified_email":false,"name":"Eve \"E\" \\",)" + picture +
             R"(,"hd":"qel.edu"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Goes the whole way: the form gives a code, the code a token, and the token the document
        // compared below.
        Reply token = post(std::string(provider::kTokenPath), tokenForm(signIn(c.form)));
        ASSERT_EQ(token.response.status, 200);
        EXPECT_EQ(token.response.headers.get("Content-Type"), "application/json; charset=utf-8");
        // Fixes the field order and the token's shape, ya29. and 64 hex digits. The 3599 is the
        // lifetime in seconds that CodesAndTokensExpire counts out.
        EXPECT_TRUE(std::regex_match(token.response.body,
                                     std::regex(R"(\{"access_token":"ya29\.[0-9a-f]{64}","expires_in":3599,"scope":")" +
                                                std::string(kScope) + R"(","token_type":"Bearer"\})")))
            << token.response.body;
        Reply info = userInfo(tokenIn(token));
        EXPECT_EQ(info.response.status, 200);
        EXPECT_EQ(info.response.body, c.document);
    }
}

TEST_F(StandInTest, TokenRequestsAreCheckedInGooglesOrder) {
    const std::string code = signIn();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::string good = tokenForm(code);
    // Swaps a field for an empty parameter x, so the form still parses but lacks that name. The
    // field has to be given in full, with its value, or the rest of the value would stay behind
    // after "x=".
    auto without = [&](std::string_view field) {
        std::string b = good;
        b.replace(b.find(field), field.size(), "x=");
        return b;
    };
    // Rows that put a second value in front of the good form rely on the first of two equal names
    // being the one that counts: "client_id=other&" before client_id=client-1 is answered as the
    // client other.
    const Case cases[] = {
        {without("client_id=client-1"), 400,
         R"({"error":"invalid_request","error_description":"Could not determine client ID from request."})"},
        {"client_id=other&" + good, 401,
         R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"},
        {without("client_secret=secret-1"), 401, R"({"error":"invalid_client","error_description":"Unauthorized"})"},
        {"client_secret=secret-2&" + good, 401, R"({"error":"invalid_client","error_description":"Unauthorized"})"},
        {without("grant_type=authorization_code"), 400,
         R"({"error":"invalid_request","error_description":"Missing required parameter: grant_type"})"},
        {"grant_type=refresh_token&" + good, 400,
         R"({"error":"unsupported_grant_type","error_description":"Invalid grant_type: refresh_token"})"},
        {without("code=" + code), 400,
         R"({"error":"invalid_request","error_description":"Missing required parameter: code"})"},
        {"code=4%2Fnot-a-code&" + good, 400, R"({"error":"invalid_grant","error_description":"Malformed auth code."})"},
        {without("redirect_uri=" + std::string(kRedirectEscaped)), 400,
         R"({"error":"invalid_request","error_description":"Missing parameter: redirect_uri"})"},
        {"redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback&" + good, 400,
         R"({"error":"redirect_uri_mismatch","error_description":"Bad Request"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Reply r = post(std::string(provider::kTokenPath), c.body);
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_EQ(r.response.body, c.answer);
    }
    // None of them spent the code.
    EXPECT_EQ(exchange(code).substr(0, 5), "ya29.");
}

// The second exchange is refused and also ends the token from the first, which worked a moment
// before. A used code therefore has to be remembered together with its token.
TEST_F(StandInTest, ACodeIsRedeemedOnceAndItsReturnRevokesTheToken) {
    const std::string code = signIn();
    const std::string token = exchange(code);
    EXPECT_EQ(userInfo(token).response.status, 200);
    EXPECT_EQ(exchange(code, 400), R"({"error":"invalid_grant","error_description":"Code was already redeemed."})");
    Reply revoked = userInfo(token);
    EXPECT_EQ(revoked.response.status, 401);
    EXPECT_NE(revoked.response.body.find(R"("status":"UNAUTHENTICATED")"), std::string::npos);
    EXPECT_NE(revoked.response.headers.get("WWW-Authenticate").find("invalid_token"), std::string::npos);
}

TEST_F(StandInTest, CodesAndTokensExpire) {
    const std::string late = signIn();
    // One second short of the ten minutes a code lasts. The token is made here from a fresh code,
    // so its age is counted from 9:59 and not from the start.
    now += 10min - 1s;
    const std::string token = exchange(signIn());
    now += 1s;
    EXPECT_EQ(exchange(late, 400), R"({"error":"invalid_grant","error_description":"Code has expired."})");
    // The token was 1 s old, and 3597 s more make it 3598 s: still good. The next second brings it
    // to 3599 s, where it is refused, so the last moment itself no longer counts.
    now += 3598s - 1s;
    EXPECT_EQ(userInfo(token).response.status, 200);
    now += 1s;
    EXPECT_EQ(userInfo(token).response.status, 401);
}

TEST_F(StandInTest, UserInfoWantsAToken) {
    Reply none = send(request("GET", std::string(provider::kUserInfoPath)));
    EXPECT_EQ(none.response.status, 401);
    EXPECT_NE(none.response.body.find("missing required authentication credential"), std::string::npos);
    EXPECT_EQ(userInfo("ya29.unknown").response.status, 401);
    // The parameter form works as at Google.
    const std::string token = exchange(signIn());
    // The token goes into the query unescaped, which works because it holds only letters, digits
    // and a dot.
    EXPECT_EQ(send(request("GET", std::string(provider::kUserInfoPath) + "?access_token=" + token)).response.status,
              200);
    Received lower = request("GET", std::string(provider::kUserInfoPath));
    // The name of the scheme is matched without regard to case.
    lower.headers.add("Authorization", "bearer " + token);
    EXPECT_EQ(send(lower).response.status, 200);
}

TEST_F(StandInTest, ExpiredCodesAndTokensDoNotPileUp) {
    // Each round leaves a code and a token behind. An hour later all of them have expired, and one
    // more sign-in and exchange must have dropped some: with nothing removed, each count would be
    // 1101.
    for (int i = 0; i < 1100; ++i) exchange(signIn());
    now += 1h;
    exchange(signIn());
    EXPECT_LT(s.codes.size(), 1100u);
    EXPECT_LT(s.tokens.size(), 1100u);
}

TEST_F(StandInTest, FastModeAnswersAtOnceWithReusableCodes) {
    // In this mode the authorization request itself answers with the redirect and code. No page is
    // shown, and login_hint names the student.
    s.settings.fast = true;
    Reply r =
        send(request("GET", std::string(provider::kAuthPath) + "?" + authQuery() + "&login_hint=student42%40qel.edu"));
    ASSERT_EQ(r.response.status, 302) << r.response.body;
    const std::string code = codeOf(r);
    EXPECT_TRUE(r.response.headers.get("Location").starts_with(std::string(kRedirect) + "?state=st-1&code="));
    const std::string token = exchange(code);
    // A day is far beyond the normal life of a code or token, yet the same code must go on giving
    // the same token, and that token must still work.
    now += 24h;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(code), token);
    Reply info = userInfo(token);
    EXPECT_EQ(info.response.status, 200);
    EXPECT_NE(info.response.body.find(R"("email":"student42@qel.edu","verified_email":true,"name":"student42")"),
              std::string::npos)
        << info.response.body;

    // Without a login_hint the student is Ada Student. With one, as above, the name is the part of
    // the address before the @.
    Reply preset = send(request("GET", std::string(provider::kAuthPath) + "?" + authQuery()));
    EXPECT_NE(userInfo(exchange(codeOf(preset))).response.body.find(R"("name":"Ada Student")"), std::string::npos);
    // The client is still checked.
    std::string query = authQuery();
    query.replace(query.find("client-1"), 8, "client-2");
    EXPECT_EQ(send(request("GET", std::string(provider::kAuthPath) + "?" + query)).response.status, 401);
}

TEST(StandIn, AccountIdsAndSignInRoutes) {
    const std::string id = provider::accountId("ada@qel.edu");
    // An id is 21 digits starting with 1. It depends on the address alone, without regard to case,
    // so the same student keeps one id across sign-ins.
    EXPECT_TRUE(std::regex_match(id, std::regex("1[0-9]{20}"))) << id;
    EXPECT_EQ(provider::accountId("Ada@QEL.edu"), id);
    EXPECT_NE(provider::accountId("lin@qel.edu"), id);

    struct Case {
        const char* redirect;
        const char* signIn;
    };
    // The sign-in page is the scheme, host and port of the redirect address with a fixed path; the
    // old path and query are dropped. An address without a scheme or without a host gives an empty
    // string.
    const Case cases[] = {
        {"http://localhost:8080/api/auth/google/callback", "http://localhost:8080/api/auth/signin"},
        {"https://signin.qel.edu/api/auth/google/callback?x=1", "https://signin.qel.edu/api/auth/signin"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/api/auth/signin"},
        {"/api/auth/google/callback", ""},
        {"http://", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(provider::signInUrlFor(c.redirect), c.signIn) << c.redirect;
}

TEST_F(StandInTest, UnknownPathsAndMethods) {
    EXPECT_EQ(send(request("GET", "/nowhere")).response.status, 404);
    // A known path with the wrong method is answered like an unknown one, with 404 and not 405.
    EXPECT_EQ(send(request("GET", std::string(provider::kTokenPath))).response.status, 404);
    EXPECT_EQ(send(request("GET", std::string(provider::kApprovePath))).response.status, 404);
    EXPECT_EQ(send(request("DELETE", std::string(provider::kAuthPath))).response.status, 404);
}

}  // namespace
