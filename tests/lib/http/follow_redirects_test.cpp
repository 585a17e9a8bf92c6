/*
 * Covers the rules for following an HTTP redirect in two steps. The first decides, from the
 * status, the method and the two origins, whether to go on and with what method, body and
 * credentials; the second applies that decision to a request. The tables check the steps
 * separately: followRedirect is compared field by field or by its error, and applyRedirect is
 * given hand-made decisions. A third test pins which statuses count as redirects at all.
 */
#include "http/follow_redirects.hpp"

#include <gtest/gtest.h>

namespace {

// The origin that the table cases start from. The others differ from it in scheme and port, in
// host alone, or in port alone.
const http::Origin kHttps{true, "oauth2.example", "443"};
const http::Origin kHttp{false, "oauth2.example", "80"};
const http::Origin kOtherHost{true, "evil.example", "443"};
const http::Origin kOtherPort{true, "oauth2.example", "8443"};
const http::Origin kSubdomain{true, "www.oauth2.example", "443"};

TEST(FollowRedirect, KeepsBodiesAndCredentialsWithinTheOriginAndNeverLeavesHttps) {
    constexpr std::string_view kToHttp = "redirect from https to http not followed";
    // 307 and 308 keep the method and the body, while 302 and 303 turn a POST into a GET without
    // one; HEAD stays HEAD. Credentials stay only if scheme, host and port all match. The 307 POST
    // to http breaks two rules at once and must report the one about leaving https. keepBody can
    // be true without a body, as in the 307 GET.
    struct Case {
        const char* why;
        int status;
        std::string_view method;
        bool hasBody;
        http::Origin to;
        std::string_view method2;  // empty: refused with error
        bool keepBody, keepCredentials;
        std::string_view error;
    } cases[] = {
        {"307 within the origin", 307, "POST", true, kHttps, "POST", true, true, ""},
        {"308 within the origin", 308, "PUT", true, kHttps, "PUT", true, true, ""},
        {"303 within the origin", 303, "POST", true, kHttps, "GET", false, true, ""},
        {"301 keeps HEAD", 301, "HEAD", false, kHttps, "HEAD", false, true, ""},
        {"302 to another host", 302, "GET", false, kOtherHost, "GET", false, false, ""},
        {"302 of a POST to another port", 302, "POST", true, kOtherPort, "GET", false, false, ""},
        {"302 to a subdomain is another origin", 302, "GET", false, kSubdomain, "GET", false, false, ""},
        {"307 without a body to another host", 307, "GET", false, kOtherHost, "GET", true, false, ""},
        {"307 with a body to another host", 307, "POST", true, kOtherHost, "", false, false,
         "307 redirect to another origin not followed: it would send the request body there"},
        {"308 with a body to another port", 308, "POST", true, kOtherPort, "", false, false,
         "308 redirect to another origin not followed: it would send the request body there"},
        {"307 with a body to http", 307, "POST", true, kHttp, "", false, false, kToHttp},
        {"302 to http", 302, "GET", false, kHttp, "", false, false, kToHttp},
        {"301 to http elsewhere", 301, "GET", false, {false, "evil.example", "80"}, "", false, false, kToHttp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto next = http::followRedirect(c.status, c.method, c.hasBody, kHttps, c.to);
        // The refused cases end here, because next holds an error and the checks below would read
        // a value.
        if (c.method2.empty()) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), c.error);
            continue;
        }
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->method, c.method2);
        EXPECT_EQ(next->keepBody, c.keepBody);
        EXPECT_EQ(next->keepCredentials, c.keepCredentials);
    }
}

TEST(FollowRedirect, MayLeaveHttpForHttps) {
    auto next = http::followRedirect(302, "GET", false, kHttp, kHttps);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->keepCredentials) << "another scheme is another origin";
}

TEST(IsRedirect, TakesTheFiveStatusesThatSendElsewhere) {
    for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(http::isRedirect(status)) << status;
    // The numbers in between and next to the five, such as 304 and 309, would catch a check that
    // merely tests for a range.
    for (int status : {200, 300, 304, 305, 306, 309, 400}) EXPECT_FALSE(http::isRedirect(status)) << status;
}

TEST(ApplyRedirect, DropsTheBodyAndCredentialsUnlessTheStepKeepsThem) {
    // A step lists the method, then keepBody, then keepCredentials. The last two are independent:
    // a 307 elsewhere without a body keeps the first and drops the second.
    struct Case {
        const char* why;
        http::Redirected step;
        bool bodyKept, credentialsKept;
    } cases[] = {
        {"another origin, as GET", {"GET", false, false}, false, false},
        {"the same origin, as GET", {"GET", false, true}, false, true},
        {"307 elsewhere without a body", {"GET", true, false}, true, false},
        {"307 within the origin", {"POST", true, true}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        http::ClientRequest req;
        req.method = "POST";
        req.url = "https://oauth2.example/token";
        req.body = "code=1";
        // "www-authenticate" is added in lower case and looked up below as "Www-Authenticate", so
        // both dropping and finding a field must ignore case.
        for (auto name : {"Content-Type", "Authorization", "www-authenticate", "Cookie", "Cookie2", "Accept"})
            req.headers.add(name, "v");
        http::applyRedirect(req, "https://next.example/", c.step);
        EXPECT_EQ(req.url, "https://next.example/");
        EXPECT_EQ(req.method, c.step.method);
        EXPECT_EQ(req.body, c.bodyKept ? "code=1" : "");
        // Content-Type describes the body, so it has to go when the body does.
        EXPECT_EQ(req.headers.has("Content-Type"), c.bodyKept);
        for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
            EXPECT_EQ(req.headers.has(name), c.credentialsKept) << name;
        // Accept belongs to neither group and has to survive every step.
        EXPECT_TRUE(req.headers.has("Accept"));
    }
}

}  // namespace
