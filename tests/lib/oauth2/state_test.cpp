/*
 * Checks the random state that ties a sign-in to one browser, and the cookies that carry it. A new
 * state must be fresh across refills, threads and forks. The cookie tests then follow one state
 * through its life: set on the way out, compared when the browser comes back, expired afterwards
 * or when too many have piled up. A page to return to can travel in the same cookie, and it is
 * judged again when read, since the browser's copy may have been altered.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "escape/escape.hpp"
#include "oauth2/state.hpp"

namespace {

TEST(NewState, Is43CharactersOfBase64url) {
    auto a = oauth2::newState();
    auto b = oauth2::newState();
    ASSERT_TRUE(a && b);
    // Unpadded base64 puts 6 bits in a character, so 32 random bytes, 256 bits, take 43
    // characters, the last of them only partly used.
    EXPECT_EQ(a->size(), 43u);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(*a, *b);
}

// States come from a per-thread store of random bytes: more of them than
// one refill holds must all differ, on every thread.
TEST(NewState, StaysFreshAcrossRefillsAndThreads) {
    std::vector<std::string> states;
    // The ASSERT macros return from the function they stand in, so a failure here ends this lambda
    // and not the whole test.
    auto take = [](std::vector<std::string>& into) {
        for (int i = 0; i < 100; ++i) {
            auto s = oauth2::newState();
            ASSERT_TRUE(s);
            ASSERT_EQ(s->size(), 43u);
            into.push_back(*s);
        }
    };
    take(states);
    std::vector<std::string> other;
    // Joining at once means the other thread is done with its vector before it is read below, so
    // no lock is needed.
    std::thread([&] { take(other); }).join();
    states.insert(states.end(), other.begin(), other.end());
    std::set<std::string> distinct(states.begin(), states.end());
    EXPECT_EQ(distinct.size(), states.size());
}

// A forked child holds a copy of its parent's store: it must not give out
// the state the parent gives next.
TEST(NewState, AForkedChildDoesNotRepeatItsParent) {
    ASSERT_TRUE(oauth2::newState());  // the store is filled now
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto s = oauth2::newState();
        // A failed call sends nothing, which the parent sees as a length other than 43.
        const std::string text = s ? *s : std::string();
        const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit leaves without running exit handlers or flushing buffers copied from the parent,
        // so the child neither goes on with the other tests nor prints the parent's output twice.
        _exit(written ? 0 : 1);
    }
    // The read loop below ends only when no write end is open any more. With the parent's own copy
    // left open it would wait forever, even after the child has gone.
    close(fds[1]);
    auto mine = oauth2::newState();
    ASSERT_TRUE(mine);
    char buf[64];
    std::string theirs;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // The exit status tells a child that wrote its whole state from one that crashed or wrote only
    // a part.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(theirs.size(), 43u);
    EXPECT_NE(theirs, *mine);
}

TEST(StateCookies, NamedAfterTheStateScopedByTheRedirectAddress) {
    struct Case {
        std::string_view redirect, set, expired;
    } cases[] = {
        {"http://localhost:8080/api/auth/google/callback",
         "qel_state_abcdefgh=abcdefghij; Path=/api/auth/google/callback; Max-Age=600; HttpOnly; SameSite=Lax",
         "qel_state_abcdefgh=; Path=/api/auth/google/callback; Max-Age=0; HttpOnly; SameSite=Lax"},
        {"http://h/a;Domain=evil/b",
         "qel_state_abcdefgh=abcdefghij; Path=/aDomain=evil/b; Max-Age=600; HttpOnly; SameSite=Lax",
         "qel_state_abcdefgh=; Path=/aDomain=evil/b; Max-Age=0; HttpOnly; SameSite=Lax"},
        {"https://signin.qel.example/cb?from=x#top",
         "__Host-qel_state_abcdefgh=abcdefghij; Path=/; Max-Age=600; HttpOnly; SameSite=Lax; Secure",
         "__Host-qel_state_abcdefgh=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax; Secure"},
        {"HTTPS://signin.qel.example",
         "__Host-qel_state_abcdefgh=abcdefghij; Path=/; Max-Age=600; HttpOnly; SameSite=Lax; Secure",
         "__Host-qel_state_abcdefgh=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax; Secure"},
    };
    for (const auto& c : cases) {
        // The redirect address settles prefix, path and Secure. On plain http the cookie keeps to
        // the callback's path, with a semicolon taken out so that it cannot start a new attribute:
        // "/a;Domain=evil/b" becomes "/aDomain=evil/b". On https the "__Host-" prefix is used,
        // which browsers accept only together with Secure and Path=/, so the callback's path is
        // not used there; query and fragment do not show up either.
        const auto cookies = oauth2::stateCookiesFor(c.redirect);
        EXPECT_EQ(cookies.set("abcdefghij", ""), c.set) << c.redirect;
        // Browsers replace a cookie only when name and path agree, so the expiring form repeats
        // both from the setting form and differs in its empty value and Max-Age=0.
        EXPECT_EQ(cookies.expired("abcdefghij"), c.expired) << c.redirect;
    }
    // A cookie is named after the first eight characters of the state; "short" has five, and the
    // empty name says that there is no cookie for it.
    EXPECT_EQ(oauth2::stateCookiesFor("http://h/cb").name("short"), "");
}

TEST(StateCookies, AcceptOnlyTheBrowsersOwnState) {
    const auto cookies = oauth2::stateCookiesFor("http://localhost/cb");
    // The first eight characters, "abcdefgh", name the cookie, and "XYZ" appears only in its
    // value. The rows "wrong", "longer" and "shorter" share those eight, so they do find the
    // cookie and fail on the comparison of the value.
    const std::string s = "abcdefghXYZ";
    struct Case {
        std::string_view why;
        std::string state;
        std::vector<std::string_view> cookies;
        bool ok;
    } cases[] = {
        {"right", s, {"qel_state_abcdefgh=abcdefghXYZ"}, true},
        {"among other cookies", s, {"a=1; qel_state_abcdefgh=abcdefghXYZ; b=2"}, true},
        {"in a second Cookie header", s, {"a=1", "b=2;qel_state_abcdefgh=abcdefghXYZ"}, true},
        {"quoted value, blanks around", s, {"  qel_state_abcdefgh=\"abcdefghXYZ\"  ; x=y"}, true},
        {"another tab's sign-in beside it",
         s,
         {"qel_state_zzzzzzzz=zzzzzzzzQQQ; qel_state_abcdefgh=abcdefghXYZ"},
         true},
        {"two of the name: one was planted",
         s,
         {"qel_state_abcdefgh=abcdefghXYZ; qel_state_abcdefgh=abcdefghEVL"},
         false},
        {"two of the name across headers",
         s,
         {"qel_state_abcdefgh=abcdefghEVL", "qel_state_abcdefgh=abcdefghXYZ"},
         false},
        {"missing state", "", {"qel_state_abcdefgh=abcdefghXYZ"}, false},
        {"state too short to name a cookie", "abc", {"qel_state_abc=abc"}, false},
        {"wrong", "abcdefghXYW", {"qel_state_abcdefgh=abcdefghXYZ"}, false},
        {"longer", s + "Q", {"qel_state_abcdefgh=abcdefghXYZ"}, false},
        {"shorter", "abcdefghXY", {"qel_state_abcdefgh=abcdefghXYZ"}, false},
        {"cookie missing", s, {}, false},
        {"the old single cookie", s, {"oauth_state=abcdefghXYZ"}, false},
        {"name differs in case", s, {"QEL_STATE_abcdefgh=abcdefghXYZ"}, false},
        {"name without value", s, {"qel_state_abcdefgh"}, false},
    };
    for (const auto& c : cases) {
        // The outcome has two levels: no value means that the state is refused, while an empty
        // string means that it is accepted and no page was kept with it. Two cookies of the same
        // name are refused in either order, since nothing tells which of them is the real one.
        auto kept = cookies.check(c.state, c.cookies);
        EXPECT_EQ(kept.has_value(), c.ok) << c.why;
        if (kept) {
            EXPECT_EQ(*kept, "") << c.why;
        }
    }
    // On https only the "__Host-" name counts.
    const auto secure = oauth2::stateCookiesFor("https://signin.qel.example/cb");
    std::vector<std::string_view> plain{"qel_state_abcdefgh=abcdefghXYZ"},
        host{"__Host-qel_state_abcdefgh=abcdefghXYZ"};
    // The state is right in both jars; only the missing prefix makes the first one fail.
    EXPECT_FALSE(secure.check(s, plain));
    EXPECT_TRUE(secure.check(s, host));
}

TEST(UsableReturnTo, OnlyAPathOfThisHost) {
    // One slash and 2047 letters make 2048 characters, the longest path accepted.
    const std::string longest = "/" + std::string(2047, 'a');
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"/", true},
        {"/app/grades?term=2026-fall#top", true},
        {"/caf%C3%A9/ page", true},  // escapes and blanks are the page's business
        {longest, true},
        {longest + "a", false},
        {"", false},
        {"app", false},
        {"//evil.example/", false},
        {"/\\evil.example/", false},
        {"https://evil.example/", false},
        {"/a\nb", false},
        {"/a\rSet-Cookie: x=y", false},
        {std::string("/a\0b", 4), false},
        {"/a\x7f", false},
        {"/\tevil.example", false},
        {"/a/\\b", true},  // only a backslash right after the first slash leaves the host
    };
    // The row with a NUL byte gives its length, 4, because a string built from the bare literal
    // would end before that byte and become the harmless "/a".
    for (const auto& c : cases) EXPECT_EQ(oauth2::usableReturnTo(c.value), c.ok) << c.value;
}

TEST(StateCookies, GiveBackTheReturnToKeptWithTheState) {
    const auto cookies = oauth2::stateCookiesFor("http://localhost/cb");
    const std::string s = "abcdefghXYZ";
    const std::string set = cookies.set(s, "/app?x=1&y=2");
    // The value is the state, a dot and the page in base64url. That alphabet has no dot, semicolon
    // or blank, so the page can neither be mistaken for part of the state nor end the cookie
    // early.
    EXPECT_TRUE(set.starts_with("qel_state_abcdefgh=abcdefghXYZ." + escape::base64URL("/app?x=1&y=2") + "; Path=/cb;"))
        << set;
    // Everything before the first semicolon is the name=value pair, the part a browser sends back.
    const std::string cookie = set.substr(0, set.find(';'));
    std::vector<std::string_view> jar{cookie};
    EXPECT_EQ(cookies.check(s, jar), "/app?x=1&y=2");
    // The state part is compared, not the whole value.
    EXPECT_FALSE(cookies.check(cookie.substr(cookie.find('=') + 1), jar));

    // The browser may have changed the cookie: what is not a usable page
    // is dropped, and the sign-in goes on without it.
    for (std::string planted : {"." + escape::base64URL("//evil.example"), std::string(".!!!"), std::string("."),
                                "." + escape::base64URL("/a\nb")}) {
        std::string c = "qel_state_abcdefgh=" + s + planted;
        std::vector<std::string_view> cs{c};
        // An empty string, not a missing value, is expected: the state itself is still right. The
        // four endings hold another host, text that is not base64url, nothing at all, and a path
        // with a line break.
        EXPECT_EQ(cookies.check(s, cs), "") << planted;
    }
}

TEST(StateCookies, ASignInThatFindsFourExpiresTheOldest) {
    const auto cookies = oauth2::stateCookiesFor("https://signin.qel.edu/cb");
    // Cookies of one path come in the order the browser was given them.
    std::vector<std::string_view> jar{"__Host-qel_state_aaaaaaaa=1; other=x; __Host-qel_state_bbbbbbbb=2",
                                      "__Host-qel_state_cccccccc=3"};
    // Three cookies and the new one make four, the most that are kept at a time.
    EXPECT_TRUE(cookies.expiredOldest(jar).empty()) << "three leave room for the new one";
    jar.push_back("__Host-qel_state_dddddddd=4; __Host-qel_state_eeeeeeee=5; qel_state_ffffffff=6");
    const auto gone = cookies.expiredOldest(jar);
    // The jar now has five cookies with the "__Host-" name. Two must go to bring it down to three;
    // qel_state_ffffffff lacks the prefix and is not counted, or three would have gone.
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0], "__Host-qel_state_aaaaaaaa=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
    EXPECT_TRUE(gone[1].starts_with("__Host-qel_state_bbbbbbbb=; ")) << gone[1];
}

TEST(StateCookies, TheReturnToMayNameAListedHost) {
    // The second argument carries the hosts that a kept page may name besides paths of this host.
    const auto cookies =
        oauth2::stateCookiesFor("https://signin.qel.edu/cb", {.hosts = oauth2::parseHostList("apps.qel.edu").hosts});
    const std::string s = "abcdefghXYZ";
    for (const auto& [page, back] :
         {std::pair<std::string, std::string>{"https://apps.qel.edu/x", "https://apps.qel.edu/x"},
          {"https://evil.example/x", ""}}) {
        std::string c = "__Host-qel_state_abcdefgh=" + s + "." + escape::base64URL(page);
        std::vector<std::string_view> jar{c};
        // The page on the unlisted host comes back as an empty string, so the sign-in still
        // succeeds without it.
        EXPECT_EQ(cookies.check(s, jar), back) << page;
    }
}

}  // namespace
