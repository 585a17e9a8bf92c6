#pragma once
// The request and response as handlers see them: plain values, no sockets.

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "net/task.hpp"

namespace http {

// An incoming request.
struct Request {
    std::string method;
    std::string target;     // the request target as received
    std::string path;       // the decoded path
    std::string rawPath;    // the escaped path, kept only when it differs from the default escaping of path
    std::string rawQuery;   // after "?", undecoded
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string body;
    std::string remoteAddr;  // "ip:port" of the peer
};

// The path as it travels on the wire: rawPath when it is a valid escaping
// of path, otherwise path escaped. The escaped copy goes into scratch only
// when it differs from both, so a plain path costs nothing.
std::string_view escapedPath(const Request& r, std::string& scratch);

// Keeps the request target and splits it into path, rawPath and rawQuery;
// false when the target is not a path or holds a bad escape.
bool setTarget(Request& r, std::string target);

// The answer a handler fills in; the server adds Date and the framing.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // The path of the route that answered, as clients name it
    // ("/api/auth/check"); empty when none did. Set by the router, whose
    // routes outlive their answers.
    std::string_view route;
};

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view statusText(int status);

// The plain-text error reply: drops any Content-Length, sets the text
// content type and nosniff, the status, and the message plus a line break.
void Error(Response& w, std::string_view message, int status);

// An outgoing request of the client.
struct ClientRequest {
    std::string method;  // "GET", "POST"
    std::string url;     // absolute http:// or https:// address
    Headers headers;
    std::string body;
    // Bytes of the answer's body kept; the rest is left unread and the
    // connection closed.
    std::size_t bodyLimit = std::numeric_limits<std::size_t>::max();
};

// An answer received by the client.
struct ClientResponse {
    int status = 0;
    std::string reason;  // the reason phrase, e.g. "OK"
    Headers headers;
    std::string body;
    // Set when reading the body failed part-way; body holds what arrived.
    std::string bodyError;
};

// A request that got no answer: the text reads `Get "url": cause`.
using ClientResult = std::expected<ClientResponse, std::string>;

// Sends one request and reads its answer; how is the sender's business
// (the real client, or a test's stand-in).
using RoundTrip = std::function<net::Task<ClientResult>(ClientRequest)>;

}  // namespace http
