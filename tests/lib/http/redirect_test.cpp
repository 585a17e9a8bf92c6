/*
 * Checks the decision a client takes on a redirect: whether to follow it, with which method, and
 * whether the body and credentials go along. Each call to http::followRedirect passes the status,
 * the old request's method and whether it had a body, and the origins it leaves and goes to. The
 * result is either the next request's settings or the reason for refusing.
 */
#include "http/redirect.hpp"

#include <gtest/gtest.h>

namespace {

// The starting point of every row in the table below. The other origins differ from it in scheme,
// host or port, and a single difference makes another origin.
const http::Origin kHttps{true, "oauth2.example", "443"};
const http::Origin kHttp{false, "oauth2.example", "80"};
const http::Origin kOtherHost{true, "evil.example", "443"};
const http::Origin kOtherPort{true, "oauth2.example", "8443"};
const http::Origin kSubdomain{true, "www.oauth2.example", "443"};

TEST(FollowRedirect, KeepsBodiesAndCredentialsWithinTheOriginAndNeverLeavesHttps) {
    // Takes precedence over the refusal to resend a body: a 307 with a body to http breaks both
    // rules and reports this one.
    constexpr std::string_view kToHttp = "redirect from https to http not followed";
    struct Case {
        const char* why;
        int status;
        std::string_view method;
        bool hasBody;
        http::Origin to;
        std::string_view method2;  // empty: refused with error
        // keepBody follows the status, not the request: a 307 without a body still has it true,
        // while a HEAD after a 301 has it false. keepCredentials is true just within the same
        // origin.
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
        if (c.method2.empty()) {
            // Must be an ASSERT, because error() may be read only when there is no value.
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

// Moving up to https is allowed, but it counts as a change of origin even with the same host, so
// credentials stay behind.
TEST(FollowRedirect, MayLeaveHttpForHttps) {
    auto next = http::followRedirect(302, "GET", false, kHttp, kHttps);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->keepCredentials) << "another scheme is another origin";
}

}  // namespace
