#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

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
    for (const auto& c : cases) EXPECT_EQ(oauth2::CheckState(c.state, c.cookies), c.ok) << c.why;
}

}  // namespace
