/*
 * Checks how requests are matched to handlers, redirected or refused, and how a prefix is cut off
 * for a mounted handler. The mux tests build Routers, send a method and target through serve, and
 * compare the finished http::Response with a table row. Handlers put the path they were given into
 * the body, so a row shows both which one ran and what the mount left of the path. The StripPrefix
 * tests copy the request inside the handler instead, and the last test covers the plain-text error
 * reply. No sockets are used: testsupport::run drives each handler's task.
 */
#include "http/mux.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/run.hpp"

namespace {

// The service's shape: a mount at /api/ over three routes.
struct Routers {
    // Requests in the table tests enter here; it answers /healthz itself and hands the rest of its
    // routes to the mounted auth.
    http::ServeMux main;
    // The prefix is given once, here. The patterns registered on this mux leave it out, so "GET
    // /auth/profile" is reached by clients as /api/auth/profile.
    std::shared_ptr<http::ServeMux> auth = std::make_shared<http::ServeMux>("/api");
    Routers() {
        auto named = [](std::string name) {
            // The name is captured by copy because the handler runs long after named has returned.
            // For /api/auth/profile the body becomes "profile /auth/profile", without the prefix.
            return [name](const http::Request& r, http::Response& w) -> net::Task<void> {
                w.body = name + " " + r.path;
                co_return;
            };
        };
        auth->handle("POST /auth/OAuth", named("login"));
        auth->handle("GET /auth/google/callback", named("callback"));
        auth->handle("GET /auth/profile", named("profile"));
        main.handle("GET /healthz", named("health"));
        main.mount(auth);
    }
};

// Sends one request through mux and returns the finished answer. The task borrows r and w by
// reference, so it must be done before this function returns. A target that does not parse is
// reported with EXPECT_TRUE, as ASSERT_TRUE cannot be used in a function that returns a value.
http::Response serve(const http::ServeMux& mux, std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    EXPECT_TRUE(http::setTarget(r, target)) << target;
    http::Response w;
    testsupport::run(mux.serve(r, w));
    return w;
}

// One request and its answer. An empty location or allow means the header must be missing or
// empty, while an empty body matches whatever was sent, since it is compared as a prefix.
struct MuxCase {
    const char* method;
    const char* target;
    int status;
    const char* body;  // prefix of the body
    const char* location;
    const char* allow;
};

TEST(ServeMux, RoutesThroughTheMount) {
    Routers routers;
    // Escapes decide several rows. "pro%66ile" matches after decoding, but "%2F" does not separate
    // segments, "%2e%2e" is not cleaned away as "..", and "/%61pi" does not reach the mount. A
    // redirect comes from cleaning the path alone: /api/auth/profile/.. is sent to /api/auth
    // although no route is there. The query is carried over, and escaped line breaks stay escaped
    // in Location.
    const MuxCase cases[] = {
        {"GET", "/api/auth/profile", 200, "profile /auth/profile", "", ""},
        {"HEAD", "/api/auth/profile", 200, "profile", "", ""},
        {"GET", "/api/auth/profile?x=1", 200, "profile", "", ""},
        {"POST", "/api/auth/OAuth", 200, "login /auth/OAuth", "", ""},
        {"GET", "/api/auth/google/callback?state=a&code=b", 200, "callback", "", ""},
        {"GET", "/api/auth/pro%66ile", 200, "profile /auth/profile", "", ""},
        {"GET", "/auth/profile", 404, "404 page not found\n", "", ""},
        {"GET", "/", 404, "404 page not found\n", "", ""},
        {"GET", "/api/", 404, "404 page not found\n", "", ""},
        {"GET", "/api/auth/profile/", 404, "404 page not found\n", "", ""},
        {"GET", "/api/auth/oauth", 404, "404 page not found\n", "", ""},
        {"GET", "/api/auth/OAuth", 405, "Method Not Allowed\n", "", "POST"},
        {"PUT", "/api/auth/profile", 405, "Method Not Allowed\n", "", "GET, HEAD"},
        {"POST", "/api/auth/google/callback", 405, "Method Not Allowed\n", "", "GET, HEAD"},
        {"GET", "/api", 301, "<a href=\"/api/\">Moved Permanently</a>.\n\n", "/api/", ""},
        {"GET", "/api?q=1", 301, "", "/api/?q=1", ""},
        {"GET", "/api//auth/profile", 301, "", "/api/auth/profile", ""},
        {"GET", "/api/./auth/x/../profile?a=b", 301, "", "/api/auth/profile?a=b", ""},
        {"POST", "/api//auth/OAuth", 301, "", "/api/auth/OAuth", ""},
        {"GET", "/api//%0d%0aSet-Cookie:x=1", 301, "", "/api/%0d%0aSet-Cookie:x=1", ""},
        {"GET", "//", 301, "", "/", ""},
        {"GET", "/api/.", 301, "", "/api/", ""},
        {"GET", "/api/auth/profile/.", 301, "", "/api/auth/profile", ""},
        {"GET", "/api/auth/profile/..", 301, "", "/api/auth", ""},
        {"GET", "/api/x/../auth/profile", 301, "", "/api/auth/profile", ""},
        {"GET", "/api/%2e%2e/auth/profile", 404, "404 page not found\n", "", ""},
        {"GET", "/api/auth%2Fprofile", 404, "404 page not found\n", "", ""},
        {"GET", "/%61pi/auth/profile", 404, "404 page not found\n", "", ""},
        {"GET", "/api/auth/profile...", 404, "404 page not found\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        http::Response w = serve(routers.main, c.method, c.target);
        EXPECT_EQ(w.status, c.status);
        EXPECT_TRUE(w.body.starts_with(c.body)) << w.body;
        EXPECT_EQ(w.headers.get("Location"), c.location);
        EXPECT_EQ(w.headers.get("Allow"), c.allow);
    }
}

// The route an answer records is its exact route's path as clients name
// it, whatever the answer; the mux's own 301 and 404 record none.
TEST(ServeMux, AnswersRecordTheirRoute) {
    Routers routers;
    // Routes come out without their methods, the mux's own first and then those of the mount with
    // /api put back in front.
    EXPECT_EQ(routers.main.routes(), (std::vector<std::string_view>{"/healthz", "/api/auth/OAuth",
                                                                    "/api/auth/google/callback", "/api/auth/profile"}));
    const struct {
        const char* method;
        const char* target;
        // Empty when the answer must record no route. A 405 does record one, because its path
        // matched and just the method did not.
        std::string_view route;
    } cases[] = {
        {"GET", "/api/auth/profile", "/api/auth/profile"},
        {"HEAD", "/api/auth/profile", "/api/auth/profile"},
        {"GET", "/api/auth/pro%66ile?x=1", "/api/auth/profile"},
        {"GET", "/healthz", "/healthz"},
        {"GET", "/api/auth/OAuth", "/api/auth/OAuth"},  // 405
        {"PUT", "/healthz", "/healthz"},                // 405
        {"GET", "/api//auth/profile", ""},              // 301
        {"GET", "/api", ""},                            // 301
        {"GET", "/api/nope", ""},                       // 404 below the mount
        {"GET", "/%61pi/auth/profile", ""},             // 404 of the mount
        {"GET", "/nope", ""},
    };
    for (const auto& c : cases) {
        http::Response w = serve(routers.main, c.method, c.target);
        EXPECT_EQ(w.route, c.route) << c.method << " " << c.target << " " << w.status;
    }
}

// The 301 for GET and HEAD carries an HTML content type, but HEAD gets no body. A POST gets
// Location alone, with neither type nor body.
TEST(ServeMux, RedirectHeadersDependOnMethod) {
    Routers routers;
    auto get = serve(routers.main, "GET", "/api");
    EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");
    auto head = serve(routers.main, "HEAD", "/api");
    EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(head.body, "");
    auto post = serve(routers.main, "POST", "/api");
    EXPECT_FALSE(post.headers.has("Content-Type"));
    EXPECT_EQ(post.body, "");
    EXPECT_EQ(post.headers.get("Location"), "/api/");
}

TEST(StripPrefix, CutsDecodedAndRawPaths) {
    http::Request seen;
    // The request is copied, not pointed to, because the mount puts the original paths back once
    // this handler is done.
    auto inner = [&seen](const http::Request& r, http::Response&) -> net::Task<void> {
        seen = r;
        co_return;
    };
    http::ServeMux mux;
    // The trailing slash makes the pattern cover everything below /api/. The prefix passed to
    // StripPrefix has no slash, so the path left for the inner handler still begins with one.
    mux.handle("/api/", http::StripPrefix("/api", inner));
    serve(mux, "GET", "/api/a%2Fb?x=1");
    EXPECT_EQ(seen.path, "/a/b");
    EXPECT_EQ(seen.rawPath, "/a%2Fb");
    EXPECT_EQ(seen.rawQuery, "x=1");

    // A raw path that does not carry the prefix ("/%61pi/") is not ours.
    http::Request r;
    r.method = "GET";
    r.path = "/api/x";
    r.rawPath = "/%61pi/x";
    http::Response w;
    // Called without a mux, so the 404 can come from StripPrefix alone: path starts with /api but
    // rawPath does not, and both must. The temporary handler lives to the end of this full
    // expression, by which time run has finished its task.
    testsupport::run(http::StripPrefix("/api", inner)(r, w));
    EXPECT_EQ(w.status, 404);
}

// The mount lends the request to the inner handler: whoever holds it
// afterwards (the server's answer hook counts by path) sees it as it came,
// whether the handler finished or threw.
TEST(StripPrefix, GivesTheRequestBackAsItCame) {
    http::Request seen;
    bool fail = false;
    auto inner = [&](const http::Request& r, http::Response&) -> net::Task<void> {
        seen = r;
        // Thrown after the copy, so seen is filled in on the failing pass too and the checks below
        // hold for both.
        if (fail) throw std::runtime_error("handler failed");
        co_return;
    };
    // One mount serves every pass of the loops, so a request that threw must leave nothing behind
    // for the next.
    auto mount = http::StripPrefix("/api", inner);
    for (bool throws : {false, true}) {
        // The targets cover a path without a rawPath, one whose escaped slash needs a rawPath, and
        // the bare prefix, which the inner handler sees as "/".
        for (const char* target : {"/api/auth/google/callback?state=s", "/api/a%2Fb", "/api/"}) {
            SCOPED_TRACE(std::string(target) + (throws ? " throwing" : ""));
            fail = throws;
            http::Request r;
            r.method = "GET";
            ASSERT_TRUE(http::setTarget(r, target));
            r.headers.add("Cookie", "oauth_state=abc");
            // Taken before the call, as the mount changes r while the handler runs.
            const http::Request before = r;
            http::Response w;
            if (throws)
                EXPECT_THROW(testsupport::run(mount(r, w)), std::runtime_error);
            else
                testsupport::run(mount(r, w));
            // Four is the length of "/api": "/api/a/b" becomes "/a/b".
            EXPECT_EQ(seen.path, before.path.substr(4));
            // An empty rawPath has to stay empty; substr(4) on it would throw std::out_of_range.
            EXPECT_EQ(seen.rawPath, before.rawPath.empty() ? "" : before.rawPath.substr(4));
            EXPECT_EQ(seen.headers.get("Cookie"), "oauth_state=abc");
            EXPECT_EQ(r.path, before.path);
            EXPECT_EQ(r.rawPath, before.rawPath);
            EXPECT_EQ(r.target, before.target);
        }
    }
}

TEST(ErrorReply, SetsTextHeadersAndDropsLength) {
    http::Response w;
    // A length set for some earlier body. The error text with its added newline is 21 bytes, so
    // keeping 99 would leave the client waiting for more.
    w.headers.set("Content-Length", "99");
    w.headers.set("Content-Type", "application/json");
    w.headers.set("X-Kept", "yes");
    http::Error(w, "Database error: boom", 500);
    EXPECT_EQ(w.status, 500);
    EXPECT_FALSE(w.headers.has("Content-Length"));
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("X-Kept"), "yes");
    EXPECT_EQ(w.body, "Database error: boom\n");
}

}  // namespace
