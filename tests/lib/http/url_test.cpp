/*
 * Puts address texts through splitting, classification, parsing for dialing and reference
 * resolution, and compares the results with tables of expected values. Splitting and resolution
 * hand text back as written, even where it is unusable, while parsing for dialing answers with
 * either a complete set of parts or an error text. The tables depend on that division: several
 * inputs that split or resolve without complaint are refused by the parser. Each row is traced by
 * its input, because the rows of a table share the same assertion lines.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <span>

namespace {

TEST(SplitAddress, SplitsAtTheFirstSchemeSeparatorAsWritten) {
    // hostPort is the authority without its userinfo, and host also drops the port and the
    // brackets of an IPv6 literal. With split false the remaining fields are not compared.
    struct Case {
        std::string_view text;
        bool split;
        std::string_view scheme, authority, rest, hostPort, host;
    } cases[] = {
        {"https://u:p@Signin.QEL.edu:8443/cb?x=1#f", true, "https", "u:p@Signin.QEL.edu:8443", "/cb?x=1#f",
         "Signin.QEL.edu:8443", "Signin.QEL.edu"},
        {"HTTP://h", true, "HTTP", "h", "", "h", "h"},
        {"http://h?q/r", true, "http", "h", "?q/r", "h", "h"},
        {"http://h#f/r", true, "http", "h", "#f/r", "h", "h"},
        {"http://[::1]:8080/x", true, "http", "[::1]:8080", "/x", "[::1]:8080", "::1"},
        {"http://[::1/x", true, "http", "[::1", "/x", "[::1", ""},      // no closing bracket: no host
        {"http://a@b@c:1/", true, "http", "a@b@c:1", "/", "c:1", "c"},  // the last '@' ends the userinfo
        {"http:///cb", true, "http", "", "/cb", "", ""},
        {"://h/p", true, "", "h", "/p", "h", "h"},
        {"ftp://h/p", true, "ftp", "h", "/p", "h", "h"},                        // any scheme: the reader decides
        {"/path?next=http://h/", true, "/path?next=http", "h", "/", "h", "h"},  // the first "://" splits
        {"/relative", false, "", "", "", "", ""},
        {"http:/h", false, "", "", "", "", ""},
        {"", false, "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = http::splitAddress(c.text);
        ASSERT_EQ(parts.has_value(), c.split);
        // Rows that must not split end here, since they have no parts to read.
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->authority, c.authority);
        EXPECT_EQ(parts->rest, c.rest);
        EXPECT_EQ(parts->hostPort(), c.hostPort);
        EXPECT_EQ(parts->host(), c.host);
    }
}

TEST(SplitAddress, TellsWebAddressesAndThoseReachedPrivately) {
    struct Case {
        std::string_view text;
        bool web, privately;
    } cases[] = {
        {"https://accounts.google.com/o/oauth2/auth", true, true},
        {"HTTPS://www.googleapis.com/", true, true},
        {"http://signin.qel.edu/cb", true, false},
        {"http://127.0.0.1:9000/token", true, true},
        {"http://localhost:9000/token", true, true},
        {"http://user@[::1]:9000/x", true, true},
        {"http://127.example.com/auth", true, false},
        {"ftp://signin.qel.edu/cb", false, false},
        {"ftp://localhost/cb", false, true},  // the scheme of a private host is not checked
        {"http:///cb", false, false},
        {"https://[::1/x", false, false},
        {"://localhost/x", false, false},
        {"/api/auth/google/callback", false, false},
        {"www.googleapis.com/oauth2/v2/userinfo", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::isWebAddress(c.text), c.web) << c.text;
        EXPECT_EQ(http::isReachedPrivately(c.text), c.privately) << c.text;
    }
}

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
        // Stops the test before the result is dereferenced, and prints the parser's reason if
        // there is one.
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

// The parsed host keeps its spelling, as the dialing table shows, but the origin holds it in lower
// case, so two spellings of one host compare equal. The port is part of the origin too.
TEST(ParseUrl, OriginFoldsTheHostsCase) {
    auto url = http::parseUrl("HTTPS://IdP.EXAMPLE:8443/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->origin(), (http::Origin{true, "idp.example", "8443"}));
}

// One reference and the address it must resolve to; the base is given once for a whole list.
struct Resolution {
    std::string_view ref, target;
};

// Uses EXPECT, so one wrong row does not hide those after it.
void expectResolved(std::string_view base, std::span<const Resolution> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(http::resolveReference(base, c.ref), c.target);
    }
}

// RFC 3986 section 5.4, fragments left out: the client never sends one.
TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
    // A relative path replaces the base's last segment, here "d;p", and drops its query: "../g"
    // merges to "/b/c/../g" and becomes "/b/g". Only an empty path keeps "d;p", and the old query
    // survives only if the reference brings none of its own.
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
    // Surplus ".." segments stop at the root, and dots are removed only where they form a whole
    // segment, so "..g" is an ordinary name. Dots inside a query are left alone. A reference with
    // its own scheme is returned without being merged, even when that scheme equals the base's.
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
    // The base has no path, so "callback" has to gain a slash after the host. Characters a URI
    // cannot hold are percent-encoded byte by byte, which makes the two bytes of "é" into
    // "%C3%A9". A '%' is encoded only when no two hex digits follow it, so "%41" is not encoded
    // twice. References with spaces or line breaks come back unresolved.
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
    // The base's own path is encoded as well: "{b}" turns into "%7Bb%7D" even though the reference
    // is plain.
    const Resolution fromLenientBase[] = {
        {"next", "http://idp.example/a%7Bb%7D/next"},
        {"?q", "http://idp.example/a%7Bb%7D/x?q"},
    };
    expectResolved("http://idp.example/a{b}/x", fromLenientBase);
}

}  // namespace
