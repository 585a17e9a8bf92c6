// The pure parts of sessions: the cookie, the token's hash, the proxy
// headers, the memory of recent checks, and the sign-in page.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>

#include "internal/handlers/pages.hpp"
#include "internal/handlers/sessionCache.hpp"
#include "internal/handlers/sessionCookie.hpp"
#include "internal/handlers/sessionStore.hpp"

namespace {

using namespace std::chrono_literals;
using handlers::CheckedSession;
using handlers::SessionCache;
using handlers::TokenHash;

// An https address, in whatever case the scheme is written, gives a Secure cookie with the
// "__Host-" prefix. Plain http gets neither, since browsers refuse a prefixed cookie that is not
// Secure.
TEST(SessionCookie, NameAndAttributesFollowTheRedirectAddress) {
    struct Case {
        std::string_view redirect, set, expired;
    } cases[] = {
        {"http://localhost:8080/api/auth/google/callback",
         "qel_session=tok; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax",
         "qel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
        {"https://signin.qel.edu/api/auth/google/callback",
         "__Host-qel_session=tok; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax",
         "__Host-qel_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
        {"HTTPS://signin.qel.edu/cb", "__Host-qel_session=tok; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Lax",
         "__Host-qel_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
    };
    for (const auto& c : cases) {
        const auto cookie = handlers::sessionCookieFor(c.redirect, 43200);
        EXPECT_EQ(cookie.set("tok"), c.set) << c.redirect;
        // The expired cookie repeats the name, path and domain of the one it removes, because a
        // browser tells cookies apart by these three; with one of them different the old cookie
        // would stay.
        EXPECT_EQ(cookie.expired(), c.expired) << c.redirect;
    }
    // Shared with the institution's other hosts: a Domain, which the
    // "__Host-" prefix forbids.
    const Case shared[] = {
        {"http://signin.qel.edu/cb", "qel_session=tok; Path=/; Domain=qel.edu; Max-Age=43200; HttpOnly; SameSite=Lax",
         "qel_session=; Path=/; Domain=qel.edu; Max-Age=0; HttpOnly; SameSite=Lax"},
        {"https://signin.qel.edu/cb",
         "__Secure-qel_session=tok; Path=/; Domain=qel.edu; Max-Age=43200; HttpOnly; Secure; SameSite=Lax",
         "__Secure-qel_session=; Path=/; Domain=qel.edu; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
    };
    for (const auto& c : shared) {
        // The "__Secure-" prefix demands the Secure attribute but allows a Domain, so https keeps
        // a prefix here too.
        const auto cookie = handlers::sessionCookieFor(c.redirect, 43200, "qel.edu");
        EXPECT_EQ(cookie.set("tok"), c.set) << c.redirect;
        EXPECT_EQ(cookie.expired(), c.expired) << c.redirect;
    }
}

// The hash is what the database holds in place of the token, and hashParam writes it in the hex
// form that PostgreSQL reads as bytea.
TEST(SessionToken, HashIsSha256OfTheCharacters) {
    // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
    EXPECT_EQ(handlers::hashParam(handlers::hashToken("abc")),
              "\\xBA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    const std::string token(43, 'A');
    EXPECT_TRUE(handlers::wellFormedToken(token));
    // All the permitted kinds in one token: 26 small letters, 10 digits, "-", "_" and 5 capitals
    // make 43.
    EXPECT_TRUE(handlers::wellFormedToken("abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE"));
    // The length is exact, so 42 and 44 both fail, and the last three have the right length but
    // one character outside the set.
    for (std::string bad : {std::string(), std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "=",
                            std::string(42, 'A') + "+", std::string(42, 'A') + "."})
        EXPECT_FALSE(handlers::wellFormedToken(bad)) << bad;
}

// Line breaks become %0D%0A, so a value cannot begin a header line of its own. The percent sign is
// escaped as well, which keeps "50%25" from meaning two different inputs. The case with a NUL byte
// states its length, as a plain literal would end at that byte.
TEST(HeaderSafe, EscapesEverythingOutsideVisibleAsciiAndThePercent) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"100000000000000000001", "100000000000000000001"},
        {"ada@qel.edu", "ada@qel.edu"},
        {"50%", "50%25"},
        {"a b", "a%20b"},
        {"x\r\nX-Auth-Request-User: root", "x%0D%0AX-Auth-Request-User:%20root"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {std::string_view("\x00\x7f~!", 4), "%00%7F~!"},
    };
    for (const auto& c : cases) EXPECT_EQ(handlers::headerSafe(c.in), c.out) << c.in;
}

TokenHash hashOf(std::string_view token) {
    return handlers::hashToken(token);
}

// The times are passed in, so nothing has to sleep. An entry's age is measured on the steady clock
// and the session's own end on the wall clock, and either one can rule the entry out.
TEST(SessionCache, AnswersWithinItsTimeAndBeforeTheSessionEnds) {
    SessionCache cache(5s);
    const auto t0 = SessionCache::Steady::now();
    const auto wall = SessionCache::wallNow();
    cache.put(hashOf("a"), {.user = "u", .email = "e", .expiresAt = wall + 1h}, t0);
    cache.put(hashOf("b"), {.user = "v", .email = "f", .expiresAt = wall + 2s}, t0);

    auto hit = cache.find(hashOf("a"), t0 + 4999ms, wall).session;
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->user, "u");
    EXPECT_EQ(hit->email, "e");
    // The limit itself is already too old: 4999 ms answers and 5000 ms does not.
    EXPECT_FALSE(cache.find(hashOf("a"), t0 + 5s, wall).session) << "older than the cache's time";
    // The entry is only a second old, so nothing but the session's end can refuse it, and the
    // moment of the end counts as ended.
    EXPECT_FALSE(cache.find(hashOf("b"), t0 + 1s, wall + 2s).session) << "the session itself ended";
    EXPECT_FALSE(cache.find(hashOf("c"), t0, wall).session);

    // Put afresh, so that the miss below can only come from the drop and not from the entry's age.
    cache.put(hashOf("a"), {.user = "u", .email = "", .expiresAt = wall + 1h}, t0);
    cache.drop(hashOf("a"));
    EXPECT_FALSE(cache.find(hashOf("a"), t0, wall).session) << "a logout through this instance";
}

// Past the cache's time, one check validates the session again; the
// others, which a busy page sends all at once, are answered from the
// entry meanwhile, for a while only.
TEST(SessionCache, OneCheckValidatesAnOldEntryAgainWhileTheOthersAreAnsweredFromIt) {
    SessionCache cache(5s);
    const auto t0 = SessionCache::Steady::now();
    const auto wall = SessionCache::wallNow();
    const auto a = hashOf("a");
    cache.put(a, {.user = "u", .email = "e", .expiresAt = wall + 1h}, t0);

    EXPECT_FALSE(cache.find(a, t0 + 5s, wall).session) << "the first check past the time asks the database";
    // The entry is 5.5 s old and would be refused on its age alone; it answers because the check
    // before has taken on the validation.
    auto meanwhile = cache.find(a, t0 + 5500ms, wall).session;
    ASSERT_TRUE(meanwhile) << "the others are answered while it does";
    EXPECT_EQ(meanwhile->user, "u");
    cache.put(a, {.user = "u", .email = "e", .expiresAt = wall + 1h}, t0 + 5600ms);
    // The second put restarts the age at 5600 ms, so at 10 s the entry is 4.4 s old.
    EXPECT_TRUE(cache.find(a, t0 + 10s, wall).session) << "validated again: a new time";

    // A validation that never reports back holds the old entry out for the
    // window only; then another check takes over.
    EXPECT_FALSE(cache.find(a, t0 + 10600ms, wall).session);
    // Put at 5600 ms, the entry reaches its 5 s at 10600 ms, when the check above takes on the
    // validation. The window is counted from there, and its last instant is no longer part of it.
    EXPECT_TRUE(cache.find(a, t0 + 10600ms + SessionCache::kRefreshWindow - 1ms, wall).session);
    EXPECT_FALSE(cache.find(a, t0 + 10600ms + SessionCache::kRefreshWindow, wall).session) << "another takes over";
    EXPECT_FALSE(cache.find(a, t0 + 12100ms, wall).session) << "and the old entry is no longer answered";

    // One that found the session ended drops it.
    cache.drop(a);
    EXPECT_EQ(cache.size(), 0u);
}

// A check that finds no entry validates the session; those that come
// meanwhile wait for it, and its end, a put or a drop, wakes them.
TEST(SessionCache, ChecksWaitForTheOneValidatingAndItsEndWakesThem) {
    // The executor handed to find says where the caller can wait; a find without one is never
    // given anything to wait for.
    boost::asio::io_context io;
    const net::Executor loop = io.get_executor();
    SessionCache cache(5s);
    const auto t0 = SessionCache::Steady::now();
    const auto wall = SessionCache::wallNow();
    int woken = 0;
    auto await = [&](std::shared_ptr<net::Wakeup> w) {
        // co_spawn is given the callable and not the task it returns, so asio keeps the captures
        // alive until the coroutine ends.
        boost::asio::co_spawn(
            io,
            [&woken, w]() -> net::Task<void> {
                co_await w->wait();
                ++woken;
            },
            boost::asio::detached);
    };

    // Each round uses its own token, so the entry left by the put cannot answer in the round of
    // the drop.
    for (bool put : {true, false}) {
        SCOPED_TRACE(put ? "put" : "drop");
        const auto h = hashOf(put ? "a" : "b");
        auto first = cache.find(h, t0, wall, &loop);
        EXPECT_FALSE(first.session || first.validation) << "the first validates";
        auto second = cache.find(h, t0 + 1ms, wall, &loop);
        EXPECT_FALSE(second.session);
        ASSERT_TRUE(second.validation) << "the next waits";
        // It gets neither a session nor a validation, and so has to ask the database itself even
        // though another check is already doing so.
        auto unwaiting = cache.find(h, t0 + 1ms, wall);
        EXPECT_FALSE(unwaiting.session || unwaiting.validation) << "one that may not wait validates too";
        await(second.validation);
        woken = 0;
        io.restart();
        // Lets the coroutine start and reach its wait; without this run the count would be zero
        // whether or not it waits.
        io.run_for(50ms);
        EXPECT_EQ(woken, 0) << "not before the validation ends";
        if (put)
            cache.put(h, {.user = "u", .email = "e", .expiresAt = wall + 1h}, t0 + 2ms);
        else
            cache.drop(h);
        io.restart();
        // An upper limit only: run_for returns as soon as the woken coroutine has ended and no
        // work is left.
        io.run_for(2s);
        EXPECT_EQ(woken, 1);
        // A waiter is woken by either end but learns nothing from it, so it has to look again: the
        // put left an entry that answers, the drop left none.
        EXPECT_EQ(bool(cache.find(h, t0 + 3ms, wall, &loop).session), put);
    }
}

TEST(SessionCache, OffKeepsNothing) {
    SessionCache cache(0s);
    const auto t0 = SessionCache::Steady::now();
    cache.put(hashOf("a"), {.user = "u", .email = "", .expiresAt = SessionCache::wallNow() + 1h}, t0);
    EXPECT_EQ(cache.size(), 0u);
    // Asked at the very instant of the put, so no age is involved.
    EXPECT_FALSE(cache.find(hashOf("a"), t0, SessionCache::wallNow()).session);
}

TEST(SessionCache, StaysWithinItsCapacity) {
    SessionCache cache(5s, 64);
    const auto t0 = SessionCache::Steady::now();
    const auto end = SessionCache::wallNow() + 1h;
    // The puts are 10 ms apart and live for 5 s, so some 500 would be valid at once. Staying
    // within 64 therefore takes the removal of entries that are still good, not just of old ones.
    for (int i = 0; i < 1000; ++i) {
        cache.put(hashOf(std::to_string(i)), {.user = std::to_string(i), .email = "", .expiresAt = end}, t0 + i * 10ms);
        ASSERT_LE(cache.size(), 64u);
    }
    // The latest is always kept.
    EXPECT_TRUE(cache.find(hashOf("999"), t0 + 9990ms, SessionCache::wallNow()).session);
}

// The return address would end the attribute with its quote and split the query with its "&".
// Percent-encoding replaces both, along with the brackets, and leaves nothing for the attribute to
// escape.
TEST(SignInPage, EscapesTheReturnToForTheQueryAndTheAttribute) {
    const std::string page =
        handlers::signInPageHtml({.institution = "QEL", .returnTo = "/a?b=1&c=\"><script>alert(1)</script>"});
    EXPECT_NE(page.find("<form method=\"post\" action=\"/api/auth/OAuth?return_to="
                        "%2Fa%3Fb%3D1%26c%3D%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E\">"),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("<button type=\"submit\">Sign in with Google</button>"), std::string::npos);
    // With no return address the parameter is left out altogether, not sent empty.
    EXPECT_NE(handlers::signInPageHtml({.institution = "QEL", .returnTo = ""}).find("action=\"/api/auth/OAuth\">"),
              std::string::npos);
}

TEST(SignInPage, PolicyAllowsTheFormToReachTheAuthorizationEndpointOnly) {
    // The pages' one style, by its hash: the policy names it whatever the
    // rest says.
    const std::string style = handlers::pagePolicy("").substr(0, handlers::pagePolicy("").find("; form-action"));
    // Everything before form-action is taken from the policy itself, so the rows below spell out
    // only their own part and a change of style needs no change here.
    ASSERT_TRUE(style.starts_with("default-src 'none'; style-src 'sha256-")) << style;
    // Only the origin of an address enters the policy: the path, query and user name are dropped,
    // and the scheme and host are put in lower case. An address with ";" in its host is left out,
    // since that character would end the directive and start another, and a relative one is
    // already covered by 'self'.
    struct Case {
        std::string_view authURL, alsoFormTo, policy;
    } cases[] = {
        {"https://accounts.google.com/o/oauth2/auth", "",
         "; form-action 'self' https://accounts.google.com; frame-ancestors 'none'"},
        {"http://127.0.0.1:9000/o/oauth2/auth?x=1", "",
         "; form-action 'self' http://127.0.0.1:9000; frame-ancestors 'none'"},
        {"HTTPS://User@Accounts.Example/auth", "",
         "; form-action 'self' https://accounts.example; frame-ancestors 'none'"},
        {"https://a.example;script-src *", "", "; form-action 'self'; frame-ancestors 'none'"},
        {"/relative", "", "; form-action 'self'; frame-ancestors 'none'"},
        // A page whose form leads on to another host lets it.
        {"https://accounts.google.com/o/oauth2/auth", "https://apps.qel.edu/done?x=1",
         "; form-action 'self' https://accounts.google.com https://apps.qel.edu; frame-ancestors 'none'"},
        {"https://accounts.google.com/o/oauth2/auth", "/done",
         "; form-action 'self' https://accounts.google.com; frame-ancestors 'none'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::pagePolicy(c.authURL, c.alsoFormTo), style + std::string(c.policy)) << c.authURL;
}

}  // namespace
