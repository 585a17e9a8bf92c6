#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oauth2/random.hpp"
#include "oauth2/state.hpp"

namespace {

TEST(NewState, Is43CharactersOfBase64url) {
    auto a = oauth2::NewState();
    auto b = oauth2::NewState();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 43u);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(*a, *b);
}

// States come from a per-thread store of random bytes: more of them than
// one refill holds must all differ, on every thread.
TEST(NewState, StaysFreshAcrossRefillsAndThreads) {
    std::vector<std::string> states;
    auto take = [](std::vector<std::string>& into) {
        for (int i = 0; i < 100; ++i) {
            auto s = oauth2::NewState();
            ASSERT_TRUE(s);
            ASSERT_EQ(s->size(), 43u);
            into.push_back(*s);
        }
    };
    take(states);
    std::vector<std::string> other;
    std::thread([&] { take(other); }).join();
    states.insert(states.end(), other.begin(), other.end());
    std::set<std::string> distinct(states.begin(), states.end());
    EXPECT_EQ(distinct.size(), states.size());
}

// A forked child holds a copy of its parent's store: it must not give out
// the state the parent gives next.
TEST(NewState, AForkedChildDoesNotRepeatItsParent) {
    ASSERT_TRUE(oauth2::NewState());  // the store is filled now
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto s = oauth2::NewState();
        const std::string text = s ? *s : std::string();
        const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    auto mine = oauth2::NewState();
    ASSERT_TRUE(mine);
    char buf[64];
    std::string theirs;
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(theirs.size(), 43u);
    EXPECT_NE(theirs, *mine);
}

TEST(StateCookie, TakesPathAndSchemeFromTheRedirectAddress) {
    struct Case {
        std::string_view redirect, cookie;
    } cases[] = {
        {"http://localhost:8080/api/auth/google/callback",
         "oauth_state=s1; Path=/api/auth/google/callback; Max-Age=600; HttpOnly; SameSite=Lax"},
        {"https://signin.qel.example/cb?from=x#top",
         "oauth_state=s1; Path=/cb; Max-Age=600; HttpOnly; SameSite=Lax; Secure"},
        {"HTTPS://signin.qel.example", "oauth_state=s1; Path=/; Max-Age=600; HttpOnly; SameSite=Lax; Secure"},
        {"http://h/a;Domain=evil/b", "oauth_state=s1; Path=/aDomain=evil/b; Max-Age=600; HttpOnly; SameSite=Lax"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oauth2::StateCookie("s1", c.redirect), c.cookie) << c.redirect;
        EXPECT_EQ(oauth2::StateCookieWith("s1", oauth2::StateCookieAttributes(c.redirect)), c.cookie) << c.redirect;
    }
    EXPECT_EQ(oauth2::ExpiredStateCookie("https://signin.qel.example/api/auth/google/callback"),
              "oauth_state=; Path=/api/auth/google/callback; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
}

TEST(CheckState, AcceptsOnlyTheBrowsersOwnState) {
    struct Case {
        std::string_view why, state;
        std::vector<std::string_view> cookies;
        bool ok;
    } cases[] = {
        {"right", "abc", {"oauth_state=abc"}, true},
        {"among other cookies", "abc", {"a=1; oauth_state=abc; b=2"}, true},
        {"in a second Cookie header", "abc", {"a=1", "b=2;oauth_state=abc"}, true},
        {"quoted value, blanks around", "abc", {"  oauth_state=\"abc\"  ; x=y"}, true},
        {"first of two counts", "abc", {"oauth_state=abc; oauth_state=evil"}, true},
        {"first of two across headers", "abc", {"oauth_state=evil", "oauth_state=abc"}, false},
        {"missing state", "", {"oauth_state=abc"}, false},
        {"empty state and cookie", "", {"oauth_state="}, false},
        {"wrong", "abd", {"oauth_state=abc"}, false},
        {"longer", "abcd", {"oauth_state=abc"}, false},
        {"shorter", "ab", {"oauth_state=abc"}, false},
        {"cookie missing", "abc", {}, false},
        {"other cookies only", "abc", {"session=abc; xoauth_state=abc; oauth_statex=abc"}, false},
        {"name differs in case", "abc", {"OAUTH_STATE=abc"}, false},
        {"name without value", "abc", {"oauth_state"}, false},
    };
    for (const auto& c : cases) {
        auto kept = oauth2::CheckState(c.state, c.cookies);
        EXPECT_EQ(kept.has_value(), c.ok) << c.why;
        if (kept) {
            EXPECT_EQ(*kept, "") << c.why;
        }
    }
}

TEST(UsableReturnTo, OnlyAPathOfThisHost) {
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
    for (const auto& c : cases) EXPECT_EQ(oauth2::UsableReturnTo(c.value), c.ok) << c.value;
}

TEST(CheckState, GivesBackTheReturnToKeptWithTheState) {
    const std::string value = oauth2::StateCookieValue("abc", "/app?x=1&y=2");
    EXPECT_EQ(value, "abc." + oauth2::Base64URL("/app?x=1&y=2"));
    EXPECT_EQ(oauth2::StateCookieValue("abc", ""), "abc");
    const std::string cookie = "oauth_state=" + value;
    std::vector<std::string_view> cookies{cookie};
    EXPECT_EQ(oauth2::CheckState("abc", cookies), "/app?x=1&y=2");
    // The state part is compared, not the whole value.
    EXPECT_FALSE(oauth2::CheckState(value, cookies));
    EXPECT_FALSE(oauth2::CheckState("ab", cookies));

    // The browser may have changed the cookie: what is not a usable page
    // is dropped, and the sign-in goes on without it.
    for (std::string planted : {"abc." + oauth2::Base64URL("//evil.example"), std::string("abc.!!!"),
                                std::string("abc."), "abc." + oauth2::Base64URL("/a\nb")}) {
        std::string c = "oauth_state=" + planted;
        std::vector<std::string_view> cs{c};
        EXPECT_EQ(oauth2::CheckState("abc", cs), "") << planted;
    }
}

TEST(Base64URL, RoundTripsAndRefusesWhatNoEncodingGives) {
    for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x01"}) {
        const std::string encoded = oauth2::Base64URL(text);
        EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(oauth2::DecodeBase64URL(encoded), std::string(text)) << encoded;
    }
    EXPECT_EQ(oauth2::Base64URL("\xfb\xff"), "-_8");
    // "Zh" carries set bits past its last byte.
    for (std::string_view bad : {"A", "Zm9v=", "Zm9v+", "Zm9v/", "Zm9 v", "Zh"})
        EXPECT_FALSE(oauth2::DecodeBase64URL(bad)) << bad;
}

}  // namespace
