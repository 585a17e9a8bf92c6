/*
 * Checks the client side of OAuth 2 token handling without a network. Token answers are first
 * parsed on their own, from JSON and from form bodies, into tokens or exact error texts. Exchange
 * and Get then run against a scripted peer that records each request, so a test can compare both
 * what was sent and how often. Get may put a refresh before its own request and writes the new
 * token into the caller's object, which is why the order of the scripted answers matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "oauth2/token.hpp"
#include "support/run.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testsupport::run;

// An empty contentType leaves the header out altogether instead of setting it to nothing, which is
// how the cases without a content type are made.
http::ClientResponse answer(int status, std::string reason, std::string contentType, std::string body) {
    http::ClientResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    if (!contentType.empty()) r.headers.set("Content-Type", contentType);
    return r;
}

// A stand-in for the HTTP client: records each request, answers from a script.
struct Peer {
    explicit Peer(std::vector<http::ClientResult> answers) : script(std::move(answers)) {}

    std::vector<http::ClientResult> script;
    std::vector<http::ClientRequest> seen;

    // The function returned keeps a pointer to this Peer, which must therefore outlive the calls
    // made with it. The request is stored first, so the first one gets script[0], the second
    // script[1]; one request more than the script holds makes at() throw.
    http::RoundTrip send() {
        return [this](http::ClientRequest r) -> net::Task<http::ClientResult> {
            seen.push_back(std::move(r));
            co_return script.at(seen.size() - 1);
        };
    }
};

// The secret holds a blank, a slash and a plus sign, characters that change in a form body, so a
// missing or doubled encoding shows in the comparisons below.
oauth2::Config config() {
    return {
        .ClientID = "cid.apps",
        .ClientSecret = "s3cr et/+",
        .Endpoint = {"https://accounts.example/o/oauth2/auth", "https://oauth2.example/token"},
        .RedirectURL = "http://localhost:8080/api/auth/google/callback",
        .Scopes = {"email"},
    };
}

// This answer has no refresh token, which the refresh test relies on to see that the old one is
// kept.
const http::ClientResponse kGranted =
    answer(200, "OK", "application/json", R"({"access_token":"ya29.new","token_type":"Bearer","expires_in":3599})");

TEST(Token, TypeIsNormalised) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"bearer", "Bearer"}, {"BEARER", "Bearer"}, {"", "Bearer"},   {"mac", "MAC"},
        {"Mac", "MAC"},       {"bAsIc", "Basic"},   {"DPoP", "DPoP"}, {"bearer ", "bearer "},
    };
    for (const auto& c : cases) {
        oauth2::Token token;
        token.TokenType = c.in;
        // Type() corrects the case of the names it knows and takes an empty type for Bearer. The
        // match is on the whole name, so "bearer " with its trailing blank comes back as it was.
        EXPECT_EQ(token.Type(), c.out) << c.in;
    }
}

TEST(ParseTokenResponse, ReadsTokens) {
    // The time is handed to the parser, so an expiry can be compared exactly: expires_in 3599 must
    // give this very instant plus 3599 seconds.
    const auto now = Clock::now();
    struct Case {
        std::string_view why;
        http::ClientResponse in;
        oauth2::Token out;
        // No lifetime here means that the token must come out without an expiry, as it does when
        // expires_in is missing, zero or null.
        std::optional<std::chrono::seconds> lifetime;
    } cases[] = {
        {"JSON",
         answer(200, "OK", "application/json; charset=utf-8",
                R"({"access_token":"ya29.a","expires_in":3599,"refresh_token":"1//r","scope":"email",
                    "token_type":"Bearer","id_token":"x.y.z"})"),
         {"ya29.a", "Bearer", "1//r", {}},
         3599s},
        {"no content type reads JSON", answer(200, "OK", "", R"({"access_token":"a"})"), {"a", "", "", {}}, {}},
        {"later duplicate wins",
         answer(200, "OK", "", R"({"access_token":"a","access_token":"b"})"),
         {"b", "", "", {}},
         {}},
        {"expires_in as text",
         answer(200, "OK", "", R"({"access_token":"a","expires_in":"60"})"),
         {"a", "", "", {}},
         60s},
        {"expires_in capped",
         answer(200, "OK", "", R"({"access_token":"a","expires_in":2147483648})"),
         {"a", "", "", {}},
         2147483647s},
        {"expires_in text capped",
         answer(200, "OK", "", R"({"access_token":"a","expires_in":"99999999999999999999"})"),
         {"a", "", "", {}},
         2147483647s},
        {"expires_in zero", answer(200, "OK", "", R"({"access_token":"a","expires_in":0})"), {"a", "", "", {}}, {}},
        {"expires_in null", answer(200, "OK", "", R"({"access_token":"a","expires_in":null})"), {"a", "", "", {}}, {}},
        {"form",
         answer(201, "Created", "application/x-www-form-urlencoded",
                "access_token=ya29.b&token_type=bearer&expires_in=3600&refresh_token=r%2B1+x"),
         {"ya29.b", "bearer", "r+1 x", {}},
         3600s},
        {"text/plain reads a form",
         answer(200, "OK", " Text/Plain ; charset=utf-8", "access_token=a&expires_in=%2B60"),
         {"a", "", "", {}},
         60s},
        {"form: first value counts",
         answer(200, "OK", "text/plain", "access_token=a&access_token=b&&"),
         {"a", "", "", {}},
         {}},
        {"form: expires_in not an integer",
         answer(200, "OK", "text/plain", "access_token=a&expires_in=1.5"),
         {"a", "", "", {}},
         {}},
        {"form: expires_in not a number",
         answer(200, "OK", "text/plain", "access_token=a&expires_in=soon"),
         {"a", "", "", {}},
         {}},
        {"form: expires_in capped",
         answer(200, "OK", "text/plain", "access_token=a&expires_in=99999999999"),
         {"a", "", "", {}},
         2147483647s},
    };
    for (const auto& c : cases) {
        // The two formats differ in places. Of a repeated access_token JSON takes the last and a
        // form the first, and an expires_in that is not an integer is dropped from a form but is
        // an error in JSON. In both, larger lifetimes are cut to 2147483647, the largest signed
        // 32-bit number. The form value "%2B60" decodes to "+60" and counts as 60.
        auto t = oauth2::parseTokenResponse(c.in, now);
        // The error is printed only when there is one: the streamed part of an ASSERT is evaluated
        // on failure alone.
        ASSERT_TRUE(t) << c.why << ": " << t.error();
        EXPECT_EQ(t->AccessToken, c.out.AccessToken) << c.why;
        EXPECT_EQ(t->TokenType, c.out.TokenType) << c.why;
        EXPECT_EQ(t->RefreshToken, c.out.RefreshToken) << c.why;
        if (c.lifetime)
            EXPECT_EQ(t->Expiry, now + *c.lifetime) << c.why;
        else
            EXPECT_EQ(t->Expiry, std::nullopt) << c.why;
    }
}

TEST(ParseTokenResponse, ErrorTexts) {
    // The body stops in the middle of a key, as when the connection breaks. With bodyError set,
    // that error must be reported and not the JSON error which the same text would cause.
    http::ClientResponse cut = answer(200, "OK", "application/json", R"({"access_tok)");
    cut.bodyError = "unexpected EOF";
    struct Case {
        http::ClientResponse in;
        std::string_view error;
    } cases[] = {
        {answer(400, "Bad Request", "application/json",
                R"({"error":"invalid_grant","error_description":"Malformed \"auth\" code."})"),
         R"(oauth2: "invalid_grant" "Malformed \"auth\" code.")"},
        {answer(200, "OK", "application/json",
                R"({"error":"invalid_request","error_description":"d","error_uri":"https://e/u"})"),
         R"(oauth2: "invalid_request" "d" "https://e/u")"},
        {answer(401, "Unauthorized", "application/json", R"({"error":"invalid_client","error_uri":"u"})"),
         R"(oauth2: "invalid_client" "u")"},
        {answer(400, "Bad Request", "application/x-www-form-urlencoded",
                "error=access_denied&error_description=User+said+no&access_token=a"),
         R"(oauth2: "access_denied" "User said no")"},
        {answer(401, "Unauthorized", "application/json", "{}"),
         "oauth2: cannot fetch token: 401 Unauthorized\nResponse: {}"},
        {answer(500, "Internal Server Error", "text/html", "<html>oops</html>"),
         "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: <html>oops</html>"},
        {answer(503, "", "text/plain", "a;b"), "oauth2: cannot fetch token: 503\nResponse: a;b"},
        {answer(302, "Found", "application/json", R"({"access_token":"a"})"),
         "oauth2: cannot fetch token: 302 Found\nResponse: {\"access_token\":\"a\"}"},
        {cut, "oauth2: cannot fetch token: unexpected EOF"},
        {answer(200, "OK", "application/json", "<html>"),
         "oauth2: cannot parse json: invalid character '<' looking for beginning of value at offset 0"},
        {answer(200, "OK", "application/json", ""), "oauth2: cannot parse json: unexpected end of JSON input"},
        {answer(200, "OK", "application/json", R"({"access_token":5})"),
         "oauth2: cannot parse json: json: cannot decode number into field token.access_token of type string"},
        {answer(200, "OK", "application/json", R"({"access_token":"a","expires_in":1.5})"),
         "oauth2: cannot parse json: json: cannot decode number 1.5 into field token.expires_in of type integer"},
        {answer(200, "OK", "application/json", R"({"access_token":"a","expires_in":"soon"})"),
         "oauth2: cannot parse json: json: cannot decode string into field token.expires_in of type number"},
        {answer(200, "OK", "text/plain", "access_token=a;b"),
         "oauth2: cannot parse response: invalid semicolon separator in query"},
        {answer(200, "OK", "text/plain", "access_token=%41%zz&x=%"),
         "oauth2: cannot parse response: invalid URL escape \"%zz\""},
        {answer(200, "OK", "text/plain", "x=%4"), "oauth2: cannot parse response: invalid URL escape \"%4\""},
        {answer(200, "OK", "application/json", R"({"token_type":"Bearer","expires_in":3600})"),
         "oauth2: server response missing access_token"},
        {answer(200, "OK", "application/json", "null"), "oauth2: server response missing access_token"},
        {answer(200, "OK", "text/plain", "token_type=bearer"), "oauth2: server response missing access_token"},
    };
    for (const auto& c : cases) {
        // The rows also fix which finding wins. An error field beats both a status of 200 and an
        // access_token beside it. Without one, a status outside the 200s fails even if the body
        // holds a token, as in the 302 row, and the body is quoted as it came: "a;b" under 503 is
        // no parse error, while the same kind of semicolon under 200 is. A missing reason leaves
        // no blank after the number.
        auto t = oauth2::parseTokenResponse(c.in, Clock::now());
        ASSERT_FALSE(t) << c.in.body;
        EXPECT_EQ(t.error(), c.error) << c.in.body;
    }
}

TEST(Exchange, SendsTheGrantInTheBody) {
    Peer peer{{kGranted}};
    // run drives the task to its end, so the peer's record is complete when it is looked at below.
    auto token = run(oauth2::Exchange(peer.send(), config(), "4/0A+b c"));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->AccessToken, "ya29.new");

    ASSERT_EQ(peer.seen.size(), 1u);
    const http::ClientRequest& r = peer.seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://oauth2.example/token");
    // The fields come in alphabetical order, and a blank is written as "+", a plus sign as "%2B"
    // and a slash as "%2F". The client's id and secret travel in the body.
    EXPECT_EQ(r.body,
              "client_id=cid.apps&client_secret=s3cr+et%2F%2B&code=4%2F0A%2Bb+c&grant_type=authorization_code&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback");
    // 1048576 bytes is 1 MiB, the most that is read of a token answer.
    EXPECT_EQ(r.bodyLimit, 1048576u);
    std::vector<http::Headers::Field> headers(r.headers.begin(), r.headers.end());
    // Comparing the whole list, not one header, also shows that no Authorization header is sent
    // beside the credentials in the body.
    EXPECT_EQ(headers, (std::vector<http::Headers::Field>{{"Content-Type", "application/x-www-form-urlencoded"}}));
}

TEST(Exchange, LeavesOutEmptyCredentials) {
    Peer peer{{kGranted}};
    auto c = config();
    // Both keys must vanish from the body; "client_id=" with nothing after it would be a different
    // request.
    c.ClientID = c.ClientSecret = "";
    ASSERT_TRUE(run(oauth2::Exchange(peer.send(), c, "code")));
    EXPECT_EQ(peer.seen.at(0).body,
              "code=code&grant_type=authorization_code&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback");
}

TEST(Exchange, PassesOnFailures) {
    // One peer serves both calls below: the first gets the transport error, the second the
    // server's refusal. The transport error is passed on word for word, and the refusal is turned
    // into an oauth2 text.
    Peer peer{{std::unexpected(R"(Post "https://oauth2.example/token": dial tcp: connection refused)"),
               answer(400, "Bad Request", "application/json", R"({"error":"invalid_grant"})")}};
    EXPECT_EQ(run(oauth2::Exchange(peer.send(), config(), "c")).error(),
              R"(Post "https://oauth2.example/token": dial tcp: connection refused)");
    EXPECT_EQ(run(oauth2::Exchange(peer.send(), config(), "c")).error(), R"(oauth2: "invalid_grant")");
}

const std::string kUserInfo = "https://www.example/oauth2/v2/userinfo";

TEST(Get, SendsTheTokenWithoutRefreshWhileItIsGood) {
    // A token without an expiry counts as good for any time, and 60 seconds are well beyond the
    // ten at which a refresh starts. Neither has a refresh token, so an attempt to refresh would
    // fail the test.
    for (auto expiry : {std::optional<Clock::time_point>{}, std::optional{Clock::now() + 60s}}) {
        Peer peer{{answer(200, "OK", "application/json", "{}")}};
        oauth2::Token token{"ya29.old", "bearer", "", expiry};
        auto r = run(oauth2::Get(peer.send(), config(), token, kUserInfo));
        ASSERT_TRUE(r);
        ASSERT_EQ(peer.seen.size(), 1u);
        EXPECT_EQ(peer.seen[0].method, "GET");
        EXPECT_EQ(peer.seen[0].url, kUserInfo);
        // The type is stored as "bearer" but sent as "Bearer", in its normalised form.
        EXPECT_EQ(peer.seen[0].headers.get("Authorization"), "Bearer ya29.old");
    }
}

TEST(Get, RefreshesATokenAboutToExpire) {
    // The order is that of the requests: the grant answers the refresh, the second answer goes to
    // the GET itself.
    Peer peer{{kGranted, answer(200, "OK", "application/json", R"({"name":"Ann"})")}};
    // Five seconds are left, so the token is still valid but already inside the ten-second margin.
    oauth2::Token token{"ya29.old", "Bearer", "1//refresh", Clock::now() + 5s};
    // Taken before the call, this is no later than the time from which the new expiry is counted,
    // so the check at the end holds however long the call takes.
    const auto before = Clock::now();
    auto r = run(oauth2::Get(peer.send(), config(), token, kUserInfo));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, R"({"name":"Ann"})");

    ASSERT_EQ(peer.seen.size(), 2u);
    EXPECT_EQ(peer.seen[0].method, "POST");
    EXPECT_EQ(peer.seen[0].url, "https://oauth2.example/token");
    // The refresh sends neither a code nor a redirect address, and the slashes of the refresh
    // token are encoded.
    EXPECT_EQ(peer.seen[0].body,
              "client_id=cid.apps&client_secret=s3cr+et%2F%2B&grant_type=refresh_token&refresh_token=1%2F%2Frefresh");
    EXPECT_FALSE(peer.seen[0].headers.has("Authorization"));
    EXPECT_EQ(peer.seen[1].headers.get("Authorization"), "Bearer ya29.new");

    // Get changes the caller's token in place, so whoever keeps tokens must store this object
    // again after the call.
    EXPECT_EQ(token.AccessToken, "ya29.new");
    EXPECT_EQ(token.RefreshToken, "1//refresh") << "kept when the answer holds none";
    ASSERT_TRUE(token.Expiry);
    EXPECT_GE(*token.Expiry, before + 3599s);
}

TEST(Get, RefreshesOnlyWithinTenSecondsOfExpiry) {
    const struct {
        std::chrono::seconds left;
        bool refreshed;
    } cases[] = {{9s, true}, {11s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left.count()) + " s left");
        std::vector<http::ClientResult> script;
        // The script gets the grant only where a refresh is expected, so its length is also the
        // number of requests that must be seen.
        if (c.refreshed) script.push_back(kGranted);
        script.push_back(answer(200, "OK", "application/json", "{}"));
        Peer peer{script};
        oauth2::Token token{"ya29.old", "Bearer", "1//refresh", Clock::now() + c.left};
        ASSERT_TRUE(run(oauth2::Get(peer.send(), config(), token, kUserInfo, 4096)));
        ASSERT_EQ(peer.seen.size(), script.size());
        EXPECT_EQ(peer.seen.front().method, c.refreshed ? "POST" : "GET");
        // The limit given to Get, 4096, is for its own answer only; the refresh before it has the
        // fixed token limit. Without a refresh, front and back are the same request.
        EXPECT_EQ(peer.seen.front().bodyLimit, c.refreshed ? oauth2::kTokenBodyLimit : 4096u);
        EXPECT_EQ(peer.seen.back().url, kUserInfo);
        EXPECT_EQ(peer.seen.back().bodyLimit, 4096u);
        EXPECT_EQ(peer.seen.back().headers.get("Authorization"), c.refreshed ? "Bearer ya29.new" : "Bearer ya29.old");
    }
}

TEST(Get, RefreshFailures) {
    struct Case {
        std::string_view why;
        std::string refreshToken;
        std::vector<http::ClientResult> script;
        std::string_view error;
    } cases[] = {
        {"no refresh token",
         "",
         {},
         R"(Get "https://www.example/oauth2/v2/userinfo": oauth2: token expired and refresh token is not set)"},
        {"refresh refused",
         "r",
         {answer(400, "Bad Request", "application/json",
                 R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})")},
         R"(Get "https://www.example/oauth2/v2/userinfo": oauth2: "invalid_grant" "Token has been expired or revoked.")"},
        {"no answer",
         "r",
         {std::unexpected(R"(Post "https://oauth2.example/token": EOF)")},
         R"(Get "https://www.example/oauth2/v2/userinfo": Post "https://oauth2.example/token": EOF)"},
    };
    for (auto& c : cases) {
        Peer peer{c.script};
        // The expiry is already past, so the GET cannot go ahead with the old token and all
        // depends on the refresh.
        oauth2::Token token{"old", "", c.refreshToken, Clock::now() - 1s};
        auto r = run(oauth2::Get(peer.send(), config(), token, kUserInfo));
        ASSERT_FALSE(r) << c.why;
        // Whatever stops the refresh, the text starts with the GET that was asked for and its
        // address, followed by the cause unchanged.
        EXPECT_EQ(r.error(), c.error) << c.why;
        EXPECT_EQ(peer.seen.size(), c.script.size()) << c.why << ": the GET is not sent";
        // A failed refresh must leave the caller's token as it was.
        EXPECT_EQ(token.AccessToken, "old") << c.why;
    }
}

}  // namespace
