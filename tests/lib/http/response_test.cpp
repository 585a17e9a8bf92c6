/*
 * Checks the bytes written for a response and the date they carry. The tests fill an
 * http::Response, pair it with a small request and pass both to http::serializeResponse, which
 * picks the framing and reports through its last argument whether the connection may stay open.
 * The request's method, version and Connection header take part in that choice.
 */
#include <gtest/gtest.h>

#include "http/date.hpp"
#include "http/server.hpp"

namespace {

// The version is written as major and minor digits together: 11 is HTTP/1.1 and 10 is HTTP/1.0. An
// empty connection leaves the header out altogether.
http::Request request(std::string method, unsigned version, std::string connection = "") {
    http::Request r;
    r.method = std::move(method);
    r.version = version;
    if (!connection.empty()) r.headers.set("Connection", connection);
    return r;
}

// Adding 4 keeps the blank line that ends the headers, so the rest of out is exactly the body.
// Output without that blank line would wrap npos + 4 round to 3 and return three characters.
std::string headerBlock(const std::string& out) {
    return out.substr(0, out.find("\r\n\r\n") + 4);
}

TEST(SerializeResponse, SmallBodyHasLengthAndDate) {
    http::Response w;
    w.headers.set("Content-Type", "application/json");
    w.body = "{}";
    // Goes in as the server's wish to keep the connection and comes back as what the answer
    // allows.
    bool keep = true;
    std::string out = http::serializeResponse(request("GET", 11), w, keep);
    EXPECT_TRUE(keep);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: ")) << out;
    EXPECT_TRUE(out.ends_with(" GMT\r\nContent-Length: 2\r\n\r\n{}")) << out;
}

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
    // Up to 2048 bytes a body gets a length; from 2049 on it is chunked under HTTP/1.1. HTTP/1.0
    // has no chunks, so its 3000-byte answer has no length and ends with the connection, which is
    // why keep turns false despite keep-alive. HEAD states the length of a body it does not send,
    // except for an empty one, where no length is given.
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
        bool keep = true;
        std::string out = http::serializeResponse(request(c.method, c.version, c.connection), w, keep);
        EXPECT_EQ(keep, c.keepAfter);
        EXPECT_NE(headerBlock(out).find(c.mustHave), std::string::npos) << headerBlock(out);
        EXPECT_EQ(headerBlock(out).find(c.mustLack), std::string::npos) << headerBlock(out);
        bool head = std::string(c.method) == "HEAD";
        // The 12 extra bytes are the chunk framing: "801" and a line break make 5, then the line
        // break after the data and the closing "0" chunk make 7. This holds for sizes with three
        // hex digits.
        EXPECT_EQ(out.size() - headerBlock(out).size(),
                  head ? 0 : (c.size > 2048 && c.version == 11 ? c.size + 12 : c.size));
    }
}

TEST(SerializeResponse, ChunkedBodyIsOneChunkAndTheEnd) {
    http::Response w;
    w.body.assign(3000, 'y');
    bool keep = true;
    std::string out = http::serializeResponse(request("GET", 11), w, keep);
    std::string body = out.substr(headerBlock(out).size());
    // The chunk size is in hex: bb8 is 3000.
    EXPECT_EQ(body, "bb8\r\n" + std::string(3000, 'y') + "\r\n0\r\n\r\n");
}

TEST(SerializeResponse, HandlerHeadersAreSortedAndFramingIsTheServers) {
    http::Response w;
    w.headers.set("X-B", "2");
    // Must not reach the client: the body is empty, so the serializer writes its own length of 0.
    w.headers.set("Content-Length", "999");
    w.headers.set("Allow", "POST");
    bool keep = true;
    std::string out = http::serializeResponse(request("GET", 11), w, keep);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\nAllow: POST\r\nX-B: 2\r\nDate: ")) << out;
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(out.find("999"), std::string::npos);
}

TEST(DateHeader, FormatsImfFixdate) {
    EXPECT_EQ(http::formatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::formatDate(1797411553), "Wed, 16 Dec 2026 08:59:13 GMT");
    // The format has a fixed width, with two-digit days and a four-digit year, so the current time
    // can be checked by length alone.
    EXPECT_EQ(http::currentDate().size(), 29u);
}

}  // namespace
