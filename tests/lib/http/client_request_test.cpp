/*
 * Checks how a ClientRequest and a parsed URL become the bytes of an HTTP/1.1 message, and which
 * requests are refused instead. Two helpers build the inputs; the tables then compare the whole
 * serialized text or the exact error, so a change in field order, spacing or wording fails a case.
 * Two smaller tests pin which strings count as tokens and which methods may be replayed. No
 * connection is opened here.
 */
#include "http/client_request.hpp"

#include <gtest/gtest.h>

namespace {

// A URL that does not parse marks the test as failed but does not stop it: the caller goes on with
// an empty Url.
http::Url url(std::string_view text) {
    auto u = http::parseUrl(text);
    EXPECT_TRUE(u) << u.error();
    return u.value_or(http::Url{});
}

// Leaves url unset, because serializeRequest is given the parsed target as an argument of its own.
http::ClientRequest request(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                            std::string body = "") {
    http::ClientRequest r;
    r.method = std::move(method);
    for (auto& [name, value] : headers) r.headers.add(name, value);
    r.body = std::move(body);
    return r;
}

TEST(SerializeRequest, WritesTheRequestLineHostAndLengthItself) {
    struct Case {
        const char* why;
        http::ClientRequest request;
        std::string_view url, wire;
    } cases[] = {
        {"a GET without a body has no length", request("GET", {}), "http://idp.example/a?b",
         "GET /a?b HTTP/1.1\r\nHost: idp.example\r\nUser-Agent: qel-signin/1.0\r\n\r\n"},
        {"a POST always has one", request("POST", {{"Content-Type", "application/x-www-form-urlencoded"}}),
         "https://idp.example:8443/token",
         "POST /token HTTP/1.1\r\nHost: idp.example:8443\r\nUser-Agent: qel-signin/1.0\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n"},
        {"a body of a GET is sent with its length", request("GET", {}, "x=1"), "http://[::1]:80/",
         "GET / HTTP/1.1\r\nHost: [::1]\r\nUser-Agent: qel-signin/1.0\r\nContent-Length: 3\r\n\r\nx=1"},
        {"the caller's User-Agent replaces ours", request("PUT", {{"user-agent", "t/1"}}, "b"), "http://h:8080",
         "PUT / HTTP/1.1\r\nHost: h:8080\r\nuser-agent: t/1\r\nContent-Length: 1\r\n\r\nb"},
        {"fields the client sets itself are left out",
         request("PATCH", {{"Host", "evil"},
                           {"content-length", "99"},
                           {"Transfer-Encoding", "chunked"},
                           {"Connection", "close"},
                           {"Accept", "*/*"}}),
         "http://h/",
         "PATCH / HTTP/1.1\r\nHost: h\r\nUser-Agent: qel-signin/1.0\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto wire = http::serializeRequest(c.request, url(c.url));
        // Stops the test here on a refusal, since *wire below may be read only when there is a
        // value.
        ASSERT_TRUE(wire) << wire.error();
        EXPECT_EQ(*wire, c.wire);
    }
}

TEST(SerializeRequest, RefusesWhatWouldChangeTheMessagesShape) {
    // A line break in a value would end its field and begin another. The error names the field but
    // leaves out the value, so a bearer token does not end up in it. The NUL case passes the
    // length 3, as the bare literal would stop at the NUL and give the valid value "a".
    struct Case {
        http::ClientRequest request;
        std::string_view error;
    } cases[] = {
        {request("", {}), "invalid method \"\""},
        {request("GET /x HTTP/1.1\r\n", {}), "invalid method \"GET /x HTTP/1.1\\r\\n\""},
        {request("G(T", {}), "invalid method \"G(T\""},
        {request("GET", {{"X Y", "1"}}), "invalid header field name \"X Y\""},
        {request("GET", {{"", "1"}}), "invalid header field name \"\""},
        {request("GET", {{"Authorization", "Bearer t\r\nX-Evil: 1"}}),
         "invalid header field value for \"Authorization\""},
        {request("GET", {{"A", "a\nb"}}), "invalid header field value for \"A\""},
        {request("GET", {{"A", std::string("a\0b", 3)}}), "invalid header field value for \"A\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto wire = http::serializeRequest(c.request, url("http://h/"));
        ASSERT_FALSE(wire);
        EXPECT_EQ(wire.error(), c.error);
    }
}

TEST(IsToken, TakesTheCharactersOfRfc9110Only) {
    for (std::string_view s : {"GET", "M-SEARCH", "x!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(http::isToken(s)) << s;
    // The empty string is no token. "\x80" stands for the bytes beyond ASCII, which are negative
    // where char is signed.
    for (std::string_view s : {"", "A B", "A:", "A\"", "(", "\x80", "A\t"}) EXPECT_FALSE(http::isToken(s)) << s;
}

TEST(IsReplayable, OnlyMethodsThatChangeNothing) {
    for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE"}) EXPECT_TRUE(http::isReplayable(m)) << m;
    // PUT and DELETE are left out although HTTP calls them idempotent, and "get" shows that
    // methods are compared with their case.
    for (std::string_view m : {"POST", "PUT", "PATCH", "DELETE", "get"}) EXPECT_FALSE(http::isReplayable(m)) << m;
}

}  // namespace
