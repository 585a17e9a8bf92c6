/*
 * Checks how the sign-in address is put together, from the escaping of single values, through the
 * sorted form encoding, to the whole address that AuthCodeURL builds from a Config. Each address
 * is also built a second way, without a state and with withState adding it afterwards, and both
 * ways must agree to the byte.
 */
#include <gtest/gtest.h>

#include "oauth2/config.hpp"
#include "oauth2/form.hpp"

namespace {

TEST(QueryEscape, KeepsUnreservedAndEscapesTheRest) {
    // Escaping works on bytes, not characters: é is two bytes in UTF-8 and becomes two escapes.
    // The last row passes its length explicitly, since a plain literal would end at the zero byte.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {" ", "+"},
        {"+", "%2B"},
        {"/", "%2F"},
        {":", "%3A"},
        {"é", "%C3%A9"},
        {"a b&c=d?e#f%g", "a+b%26c%3Dd%3Fe%23f%25g"},
        {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(oauth2::queryEscape(c.in), c.out) << c.in;
}

TEST(EncodeForm, SortsByNameAndEscapes) {
    // An empty value keeps its name and equals sign, as in c=, while an empty form gives an empty
    // string.
    EXPECT_EQ(oauth2::encodeForm({{"b", "2 2"}, {"a+", "x"}, {"a", "1"}, {"c", ""}}), "a=1&a%2B=x&b=2+2&c=");
    EXPECT_EQ(oauth2::encodeForm({}), "");
}

// Returned by value, so each case below can change its own copy without touching the others.
oauth2::Config sample() {
    return {
        .ClientID = "123-abc.apps.example",
        .ClientSecret = "secret",
        .Endpoint = {"https://accounts.example/o/oauth2/auth", "https://oauth2.example/token"},
        .RedirectURL = "http://localhost:8080/api/auth/google/callback",
        .Scopes = {"https://www.example/auth/userinfo.email"},
    };
}

TEST(AuthCodeURL, Addresses) {
    // The parameters come in order of name, so these follow access_type and client_id and are the
    // same for each case that leaves the redirect address and scopes alone.
    const std::string tail =
        "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback&response_type=code"
        "&scope=https%3A%2F%2Fwww.example%2Fauth%2Fuserinfo.email&state=st4te";
    struct Case {
        std::string_view why;
        oauth2::Config config;
        std::string url;
    } cases[] = {
        {"the service's settings", sample(),
         "https://accounts.example/o/oauth2/auth?access_type=offline&client_id=123-abc.apps.example&" + tail},
        {"empty client id",
         [] {
             auto c = sample();
             // An empty client id is still sent as client_id=, unlike the empty redirect address
             // and scope further down, which are left out altogether.
             c.ClientID = "";
             return c;
         }(),
         "https://accounts.example/o/oauth2/auth?access_type=offline&client_id=&" + tail},
        {"endpoint with a query",
         [] {
             auto c = sample();
             // The endpoint already has a question mark here, so the parameters must be joined to
             // it with an ampersand.
             c.Endpoint.AuthURL += "?hl=en";
             return c;
         }(),
         "https://accounts.example/o/oauth2/auth?hl=en&access_type=offline&client_id=123-abc.apps.example&" + tail},
        {"several scopes",
         [] {
             auto c = sample();
             // Scopes are joined with a space, which the escaping turns into a plus: openid+email.
             c.Scopes = {"openid", "email"};
             return c;
         }(),
         "https://accounts.example/o/oauth2/auth?access_type=offline&client_id=123-abc.apps.example&redirect_uri="
         "http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback&response_type=code&scope=openid+email&"
         "state=st4te"},
        {"no redirect address and no scope",
         [] {
             auto c = sample();
             c.RedirectURL = "";
             c.Scopes = {};
             return c;
         }(),
         "https://accounts.example/o/oauth2/auth?access_type=offline&client_id=123-abc.apps.example&"
         "response_type=code&state=st4te"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oauth2::AuthCodeURL(c.config, "st4te"), c.url) << c.why;
        // The address without a state, built once, takes each sign-in's.
        EXPECT_EQ(oauth2::withState(oauth2::AuthCodeURL(c.config, ""), "st4te"), c.url) << c.why;
    }
    // withState must escape the state just as AuthCodeURL does. Adding it at the end gives the
    // same address because state sorts after the other parameters.
    EXPECT_EQ(oauth2::withState(oauth2::AuthCodeURL(sample(), ""), "a b/+é"), oauth2::AuthCodeURL(sample(), "a b/+é"));
    EXPECT_TRUE(oauth2::AuthCodeURL(sample(), "a b/+é").ends_with("&state=a+b%2F%2B%C3%A9"));
    // An empty state adds nothing, not even state=, as the full address below shows.
    EXPECT_EQ(oauth2::withState(oauth2::AuthCodeURL(sample(), ""), ""), oauth2::AuthCodeURL(sample(), ""));
    EXPECT_EQ(oauth2::AuthCodeURL(sample(), ""),
              "https://accounts.example/o/oauth2/auth?access_type=offline&client_id=123-abc.apps.example&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fauth%2Fgoogle%2Fcallback&response_type=code"
              "&scope=https%3A%2F%2Fwww.example%2Fauth%2Fuserinfo.email");
}

}  // namespace
