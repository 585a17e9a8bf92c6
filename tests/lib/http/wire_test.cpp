// The server's wire format: answer bytes, the server's own answers, the
// refusals and the statuses of failed reads.

#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <regex>
#include <vector>

#include "http/date.hpp"

namespace {

// The version is ten times the major number plus the minor, so 11 is HTTP/1.1. An empty connection
// leaves the header out instead of sending it with an empty value.
http::Request request(std::string method, unsigned version, std::string connection = "") {
    http::Request r;
    r.method = std::move(method);
    r.version = version;
    if (!connection.empty()) r.headers.set("Connection", connection);
    return r;
}

// Includes the blank line, so that subtracting its size from the answer's leaves exactly the body
// bytes on the wire. The answer must contain that blank line.
std::string headerBlock(const std::string& out) {
    return out.substr(0, out.find("\r\n\r\n") + 4);
}

// The order is part of the check: the handler's headers, then Date, then the length. Matching the
// two ends leaves the changing time in between unchecked.
TEST(SerializeResponse, SmallBodyHasLengthAndDate) {
    http::Response w;
    w.headers.set("Content-Type", "application/json");
    w.body = "{}";
    bool keep = true;
    std::string out = http::serializeResponse(request("GET", 11), w, keep);
    EXPECT_TRUE(keep);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: ")) << out;
    EXPECT_TRUE(out.ends_with(" GMT\r\nContent-Length: 2\r\n\r\n{}")) << out;
}

// Up to 2048 bytes a body is sent with its length; from 2049 on, HTTP/1.1 switches to chunks.
// HTTP/1.0 has no chunks, so a 3000-byte body has neither header and its end is marked by closing,
// which turns keep false even though the client asked for keep-alive. An empty answer to HEAD
// names no length, while one to POST says 0.
TEST(SerializeResponse, FramingByBodySizeMethodAndVersion) {
    struct Case {
        const char* method;
        unsigned version;
        std::size_t size;
        const char* connection;
        bool keepAfter;
        const char* mustHave;
        const char* mustLack;
    };
    const Case cases[] = {
        {"GET", 11, 2048, "", true, "Content-Length: 2048\r\n", "Transfer-Encoding"},
        {"GET", 11, 2049, "", true, "Transfer-Encoding: chunked\r\n", "Content-Length"},
        {"HEAD", 11, 47, "", true, "Content-Length: 47\r\n", "Transfer-Encoding"},
        {"HEAD", 11, 0, "", true, "Date: ", "Content-Length"},
        {"POST", 11, 0, "", true, "Content-Length: 0\r\n", "Connection"},
        {"GET", 11, 5, "close", false, "Connection: close\r\n", "Transfer-Encoding"},
        {"GET", 10, 5, "", false, "HTTP/1.0 200 OK\r\n", "Connection"},
        {"GET", 10, 5, "keep-alive", true, "Connection: keep-alive\r\n", "Transfer-Encoding"},
        {"GET", 10, 3000, "keep-alive", false, "HTTP/1.0 200 OK\r\n", "Content-Length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " 1." + std::to_string(c.version % 10) + " size " +
                     std::to_string(c.size) + " " + c.connection);
        http::Response w;
        w.body.assign(c.size, 'x');
        // Goes in as true and is cleared by the call when the connection cannot stay open, so it
        // has to be reset for each row.
        bool keep = true;
        std::string out = http::serializeResponse(request(c.method, c.version, c.connection), w, keep);
        EXPECT_EQ(keep, c.keepAfter);
        EXPECT_NE(headerBlock(out).find(c.mustHave), std::string::npos) << headerBlock(out);
        EXPECT_EQ(headerBlock(out).find(c.mustLack), std::string::npos) << headerBlock(out);
        bool head = std::string(c.method) == "HEAD";
        // Chunking a 2049-byte body adds 12 bytes: "801" and its line break make 5, the break
        // after the data 2, and the closing "0" with two breaks 5. An answer to HEAD has no body
        // bytes, whatever length it announces.
        EXPECT_EQ(out.size() - headerBlock(out).size(),
                  head ? 0 : (c.size > 2048 && c.version == 11 ? c.size + 12 : c.size));
    }
}

// Chunk sizes are written in hexadecimal without padding, and 3000 is bb8. The zero-size chunk
// ends the body.
TEST(SerializeResponse, ChunkedBodyIsOneChunkAndTheEnd) {
    http::Response w;
    w.body.assign(3000, 'y');
    bool keep = true;
    std::string out = http::serializeResponse(request("GET", 11), w, keep);
    std::string body = out.substr(headerBlock(out).size());
    EXPECT_EQ(body, "bb8\r\n" + std::string(3000, 'y') + "\r\n0\r\n\r\n");
}

// The headers are set in the order X-B, Allow and come out sorted by name. The handler's
// Content-Length is dropped in favour of the real length, 0 for the empty body, because a wrong
// one would make the client misjudge where the answer ends.
TEST(SerializeResponse, HandlerHeadersAreSortedAndFramingIsTheServers) {
    http::Response w;
    w.headers.set("X-B", "2");
    w.headers.set("Content-Length", "999");
    w.headers.set("Allow", "POST");
    bool keep = true;
    std::string out = http::serializeResponse(request("GET", 11), w, keep);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nAllow: POST\r\nX-B: 2\r\nDate: ")) << out;
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(out.find("999"), std::string::npos);
}

// The answer with its Date value, which changes every second, as "*".
std::string withoutDate(const std::string& answer) {
    // The line breaks around the header are matched and put back, so the neighbouring lines stay
    // intact for the byte-for-byte comparison.
    return std::regex_replace(answer, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

TEST(PlainAnswer, IsTheStatusAndDetailWithoutALineBreakAndCloses) {
    struct Case {
        int status;
        const char* detail;
        const char* body;
    };
    const Case cases[] = {
        {400, "", "400 Bad Request"},
        {400, "too many Host headers", "400 Bad Request: too many Host headers"},
        {408, "", "408 Request Timeout"},
        {413, "", "413 Request Entity Too Large"},
        {431, "", "431 Request Header Fields Too Large"},
    };
    // The status line is the body up to its first colon, or the whole body if it has none: "400
    // Bad Request: too many Host headers" gives "400 Bad Request". The length still counts the
    // full body, 38 bytes in that case.
    for (const auto& c : cases) {
        std::string body = c.body;
        EXPECT_EQ(withoutDate(http::plainAnswer(c.status, c.detail)),
                  "HTTP/1.1 " + body.substr(0, body.find(':')) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Connection: close\r\nDate: *\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body)
            << c.status << " " << c.detail;
    }
}

TEST(Refusal, OneHostAndAPathTarget) {
    struct Case {
        const char* target;
        std::vector<const char*> hosts;
        unsigned version;
        const char* reason;  // empty: served
    };
    // A target in absolute form and "*" are served too. HTTP/1.0 may omit Host, but two Host
    // headers are refused in either version, even when they are equal. The last row has two faults
    // and shows that the target is reported before the missing Host.
    const Case cases[] = {
        {"/a?b=c", {"x"}, 11, ""},
        {"http://x/a", {"x"}, 11, ""},
        {"*", {"x"}, 11, ""},
        {"/a", {}, 10, ""},
        {"/a", {}, 11, "missing required Host header"},
        {"/a", {"x", "y"}, 11, "too many Host headers"},
        {"/a", {"x", "x"}, 10, "too many Host headers"},
        {"a", {"x"}, 11, "malformed request target"},
        {"/%zz", {"x"}, 11, "malformed request target"},
        {"/%zz", {}, 11, "malformed request target"},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.target = c.target;
        r.version = c.version;
        // Uses add and not set, so that a second Host is kept beside the first.
        for (const char* h : c.hosts) r.headers.add("Host", h);
        EXPECT_EQ(http::refusal(r), c.reason) << c.target << " hosts " << c.hosts.size() << " 1." << c.version % 10;
    }
    // The check also fills in the request: only target and Host are given here, and the path and
    // query fields are read after the call. The path is decoded, while rawPath still tells an
    // escaped slash from a separator.
    http::Request r;
    r.target = "/a%2Fb?q=1";
    r.headers.add("Host", "x");
    ASSERT_EQ(http::refusal(r), "");
    EXPECT_EQ(r.path, "/a/b");
    EXPECT_EQ(r.rawPath, "/a%2Fb");
    EXPECT_EQ(r.rawQuery, "q=1");
}

// A status of 0 means that nothing is sent before closing, as when the peer is gone or the message
// broke off. Running out of memory gives 503 whether the code comes from the generic or the system
// category, so comparing with just one of them would miss the other.
TEST(ReadFailureStatus, LimitsTimeOutsAndBadSyntaxAreAnsweredTheRestCloses) {
    namespace bh = boost::beast::http;
    namespace ae = boost::asio::error;
    struct Case {
        boost::system::error_code ec;
        int status;
    };
    const Case cases[] = {
        {bh::error::header_limit, 431},
        {bh::error::body_limit, 413},
        {ae::timed_out, 408},
        {make_error_code(boost::system::errc::not_enough_memory), 503},
        {boost::system::error_code(ENOMEM, boost::system::system_category()), 503},
        {bh::error::bad_method, 400},
        {bh::error::bad_target, 400},
        {bh::error::bad_chunk, 400},
        {bh::error::bad_transfer_encoding, 400},
        {bh::error::bad_content_length, 400},
        {bh::error::end_of_stream, 0},
        {bh::error::partial_message, 0},
        {bh::error::need_more, 0},
        {bh::error::need_buffer, 0},
        {bh::error::buffer_overflow, 0},
        {ae::eof, 0},
        {ae::connection_reset, 0},
        {ae::operation_aborted, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(http::readFailureStatus(c.ec), c.status) << c.ec.message();
}

// The value must be the expectation alone, in any letter case; a list that contains it does not
// count.
TEST(ExpectsContinue, OnlyTheHundredContinueExpectation) {
    const std::pair<const char*, bool> cases[] = {
        {"100-continue", true}, {"100-Continue", true}, {"", false}, {"100-continue, x", false}, {"200-ok", false}};
    for (const auto& [value, expects] : cases) {
        http::Request r;
        // An empty value in the table stands for a request without the header.
        if (*value) r.headers.set("Expect", value);
        EXPECT_EQ(http::expectsContinue(r), expects) << value;
    }
}

// The second value is 20803 days and 32353 seconds after the epoch, which is 08:59:13 on that day.
// The current date can only be checked by its length, since the format has a fixed width of 29
// characters.
TEST(DateHeader, FormatsImfFixdate) {
    EXPECT_EQ(http::formatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::formatDate(1797411553), "Wed, 16 Dec 2026 08:59:13 GMT");
    EXPECT_EQ(http::currentDate().size(), 29u);
}

}  // namespace
