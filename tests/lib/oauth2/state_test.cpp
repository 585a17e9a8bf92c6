#include <gtest/gtest.h>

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
    for (const auto& c : cases) EXPECT_EQ(oauth2::StateCookie("s1", c.redirect), c.cookie) << c.redirect;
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
