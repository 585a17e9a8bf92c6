/*
 * Checks two decisions made from request headers alone: whether a request is a page load in a
 * browser, and whether it must be refused as sent by another site. Both tests run a table of cases
 * through the function, each case a request built by one helper with the expected answer and a
 * label. The expectations do not stop the loop, so one run reports every failing row by its label.
 */
#include "internal/handlers/browserRequest.hpp"

#include <gtest/gtest.h>

namespace {

// Each request is a POST with no other field set, so within a table the rows differ only in their
// headers.
http::Request requestWith(std::initializer_list<std::pair<const char*, const char*>> headers) {
    http::Request r;
    r.method = "POST";
    for (const auto& [name, value] : headers) r.headers.add(name, value);
    return r;
}

TEST(IsNavigation, APageLoadNotAScriptOrAProxy) {
    struct Case {
        const char* why;
        http::Request r;
        bool navigation;
    } cases[] = {
        {"a browser's page load", requestWith({{"Sec-Fetch-Mode", "navigate"}, {"Accept", "text/html"}}), true},
        {"a fetch, whatever it accepts", requestWith({{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}), false},
        {"an older browser", requestWith({{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}}), true},
        {"letter case", requestWith({{"Accept", "Text/HTML"}}), true},
        {"curl", requestWith({{"Accept", "*/*"}}), false},
        {"nothing said", requestWith({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(handlers::isNavigation(c.r), c.navigation) << c.why;
}

TEST(CrossSiteRefused, OnlyWhatAnotherSiteSent) {
    const http::Origin own{.tls = true, .host = "signin.qel.edu", .port = "443"};
    // The pattern covers grades.apps.qel.edu, the listed host in the rows below. It counts only
    // over https: the same host with an http Origin is refused.
    const oauth2::ReturnTo listed{.hosts = oauth2::parseHostList("*.apps.qel.edu").hosts};
    // With Sec-Fetch-Site present, its value leads: "same-site" passes even though x.qel.edu is
    // neither the own host nor a listed one, and "cross-site" is refused unless the Origin is
    // listed. Without it, the Origin must be the own or a listed one, and "null" is neither. A
    // request with neither header passes, so that clients other than browsers keep working.
    struct Case {
        const char* why;
        http::Request r;
        bool refused;
    } cases[] = {
        {"same origin", requestWith({{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://signin.qel.edu"}}), false},
        {"same site", requestWith({{"Sec-Fetch-Site", "same-site"}, {"Origin", "https://x.qel.edu"}}), false},
        {"typed or bookmarked", requestWith({{"Sec-Fetch-Site", "none"}}), false},
        {"another site", requestWith({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}), true},
        {"another site, no Origin", requestWith({{"Sec-Fetch-Site", "cross-site"}}), true},
        {"an opaque origin", requestWith({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}), true},
        {"letter case", requestWith({{"Sec-Fetch-Site", "Cross-Site"}, {"Origin", "https://evil.example"}}), true},
        {"a listed application host",
         requestWith({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://grades.apps.qel.edu"}}), false},
        {"a listed host over http",
         requestWith({{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://grades.apps.qel.edu"}}), true},
        // Browsers that send Origin but no Sec-Fetch-Site.
        {"own origin", requestWith({{"Origin", "https://signin.qel.edu"}}), false},
        {"own origin, port given", requestWith({{"Origin", "https://SIGNIN.qel.edu:443"}}), false},
        {"own host, plain http", requestWith({{"Origin", "http://signin.qel.edu"}}), true},
        {"own host, another port", requestWith({{"Origin", "https://signin.qel.edu:8443"}}), true},
        {"another origin", requestWith({{"Origin", "https://evil.example"}}), true},
        {"a listed origin", requestWith({{"Origin", "https://grades.apps.qel.edu"}}), false},
        {"null", requestWith({{"Origin", "null"}}), true},
        // Scripts, the API, curl.
        {"neither header", requestWith({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(handlers::crossSiteRefused(c.r, own, listed), c.refused) << c.why;
}

}  // namespace
