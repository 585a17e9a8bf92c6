#include "http/url.hpp"

#include <gtest/gtest.h>

#include <span>

namespace {

TEST(ParseUrl, SplitsAnAddressForDialing) {
    struct Case {
        std::string_view text;
        bool tls;
        std::string_view host, port, hostPort, hostField, target;
    } cases[] = {
        {"http://idp.example/token", false, "idp.example", "80", "idp.example:80", "idp.example", "/token"},
        {"HTTPS://IdP.Example:443", true, "IdP.Example", "443", "IdP.Example:443", "IdP.Example", "/"},
        {"https://idp.example:8443/a?b=c#frag", true, "idp.example", "8443", "idp.example:8443", "idp.example:8443",
         "/a?b=c"},
        {"http://user:pw@idp.example/x", false, "idp.example", "80", "idp.example:80", "idp.example", "/x"},
        {"http://[::1]:8080/x", false, "::1", "8080", "[::1]:8080", "[::1]:8080", "/x"},
        {"https://[::1]/x", true, "::1", "443", "[::1]:443", "[::1]", "/x"},
        {"http://h?q", false, "h", "80", "h:80", "h", "/?q"},
        {"http://h/a{b}|c", false, "h", "80", "h:80", "h", "/a{b}|c"},  // a dialer is lenient
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = http::parseUrl(c.text);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->tls, c.tls);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->hostPort, c.hostPort);
        EXPECT_EQ(url->hostField, c.hostField);
        EXPECT_EQ(url->target, c.target);
    }
}

TEST(ParseUrl, SaysWhyAnAddressCannotBeDialed) {
    struct Case {
        std::string_view text, error;
    } cases[] = {
        {"http://h/a b", "invalid character in URL"},
        {"http://h/\x7f", "invalid character in URL"},
        {"ftp://h/", "unsupported protocol scheme \"ftp\""},
        {"FTP://h/", "unsupported protocol scheme \"ftp\""},
        {"/relative", "unsupported protocol scheme \"\""},
        {"http:/h", "unsupported protocol scheme \"\""},
        {"http://[::1/x", "missing ']' in host"},
        {"http://[::1]x/", "invalid port after host"},
        {"http:///x", "no Host in request URL"},
        {"http://u@:80/", "no Host in request URL"},
        {"http://h:0/", "invalid port \"0\""},
        {"http://h:65536/", "invalid port \"65536\""},
        {"http://h:080808/", "invalid port \"080808\""},
        {"http://h:8a/", "invalid port \"8a\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = http::parseUrl(c.text);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), c.error);
    }
}

TEST(ParseUrl, OriginFoldsTheHostsCase) {
    auto url = http::parseUrl("HTTPS://IdP.EXAMPLE:8443/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->origin(), (http::Origin{true, "idp.example", "8443"}));
}

struct Resolution {
    std::string_view ref, target;
};

void expectResolved(std::string_view base, std::span<const Resolution> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(http::resolveReference(base, c.ref), c.target);
    }
}

// RFC 3986 section 5.4, fragments left out: the client never sends one.
TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
    const Resolution normal[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
    };
    const Resolution abnormal[] = {
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"g#s/../x", "http://a/b/c/g"},
        {"http:g", "http:g"},  // the strict reading
        {"http:/.//evil/x", "http:/.//evil/x"},
    };
    expectResolved("http://a/b/c/d;p?q", normal);
    expectResolved("http://a/b/c/d;p?q", abnormal);
}

TEST(ResolveReference, ReadsWhatServersSendAsBrowsersDo) {
    const Resolution fromRoot[] = {
        {"?next=1", "http://idp.example/?next=1"},
        {"", "http://idp.example/"},
        {"callback", "http://idp.example/callback"},
        {"HTTPS://Other.Example/x/../y", "HTTPS://Other.Example/y"},  // as written: parseUrl folds it
        {"//other.example:8443/z", "http://other.example:8443/z"},
        {"/a{b}|c", "http://idp.example/a%7Bb%7D%7Cc"},
        {"/caf\xc3\xa9", "http://idp.example/caf%C3%A9"},
        {"/100%", "http://idp.example/100%25"},
        {"/ok%41", "http://idp.example/ok%41"},
        {"/a b", "/a b"},  // no URI can hold it: parseUrl refuses it
        {"/a\r\nSet-Cookie: x", "/a\r\nSet-Cookie: x"},
    };
    expectResolved("http://idp.example", fromRoot);
    const Resolution fromLenientBase[] = {
        {"next", "http://idp.example/a%7Bb%7D/next"},
        {"?q", "http://idp.example/a%7Bb%7D/x?q"},
    };
    expectResolved("http://idp.example/a{b}/x", fromLenientBase);
}

}  // namespace
