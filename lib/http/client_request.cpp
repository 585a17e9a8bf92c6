/*
 * Builds the whole request as one string in memory, or returns a reason and no partial bytes. The
 * method is checked before anything is appended, and the caller's fields one by one as they are
 * copied, with the same token test for both.
 */
#include "http/client_request.hpp"

#include <algorithm>

#include "escape/escape.hpp"
#include "http/headers.hpp"

namespace http {

namespace {

bool isTokenChar(char c) {
    // NUL matches nothing here, as the view ends before the literal's terminator.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool isToken(std::string_view s) {
    // all_of is true for an empty range, so emptiness is tested apart.
    return !s.empty() && std::ranges::all_of(s, isTokenChar);
}

// Matching is exact: "get", PUT and DELETE all give false.
bool isReplayable(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::expected<std::string, std::string> serializeRequest(const ClientRequest& r, const Url& url) {
    if (!isToken(r.method)) return std::unexpected("invalid method " + escape::quote(r.method));
    std::string out;
    out.reserve(256 + r.body.size());
    out.append(r.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(url.hostField).append("\r\n");
    if (!r.headers.has("User-Agent")) out.append("User-Agent: ").append(kUserAgent).append("\r\n");
    for (const auto& [name, value] : r.headers) {
        if (!isToken(name)) return std::unexpected("invalid header field name " + escape::quote(name));
        // A value from a peer (a token, say) must not be able to add fields.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected("invalid header field value for " + escape::quote(name));
        // Skipped only after the checks above, so a bad value in a dropped field still fails the
        // request. A second Content-Length could contradict the body's size.
        if (escape::equalFold(name, "Host") || escape::equalFold(name, "Content-Length") ||
            escape::equalFold(name, "Transfer-Encoding") || escape::equalFold(name, "Connection"))
            continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    // An empty POST sends "Content-Length: 0"; an empty GET sends no length.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
        out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
    out.append("\r\n").append(r.body);
    return out;
}

}  // namespace http
