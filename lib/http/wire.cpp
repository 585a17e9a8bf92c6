/*
 * Builds the bytes of an answer and settles whether the connection outlives it. In
 * serializeResponse the request's version and method and the answer's status choose the framing;
 * the framing may then force a close, so the Connection header is written only after both are
 * known. plainAnswer goes through the same path with a default Request. The other functions keep
 * no state and judge a request or a failed read from their argument alone.
 */
#include "http/wire.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdio>

#include "escape/escape.hpp"
#include "http/date.hpp"

namespace http {

namespace {

// Compares whole items after trimming spaces and tabs, so "Keep-Alive, Upgrade" holds "upgrade"
// but not "up". An empty list holds nothing.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (escape::equalFold(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// HTTP gives 1xx, 204 and 304 answers no body, so serializeResponse also leaves out their
// Content-Length and chunked framing.
bool bodyAllowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

bool isParseError(const boost::system::error_code& ec) {
    namespace he = boost::beast::http;
    // Socket and system errors belong to other categories and are no parse errors.
    if (ec.category() != he::make_error_code(he::error::bad_method).category()) return false;
    // These share the parser's category but report a limit, a full buffer or a stream that ended
    // early, not malformed bytes.
    return ec != he::error::end_of_stream && ec != he::error::partial_message && ec != he::error::need_more &&
           ec != he::error::need_buffer && ec != he::error::header_limit && ec != he::error::body_limit &&
           ec != he::error::buffer_overflow;
}

}  // namespace

std::string serializeResponse(const Request& r, const Response& w, bool& keepAlive) {
    const bool http11 = r.version >= 11;
    const bool head = r.method == "HEAD";
    const bool withBody = bodyAllowed(w.status);
    std::string_view connection = r.headers.get("Connection");
    // HTTP/1.1 stays open unless the client says close, HTTP/1.0 closes unless it says keep-alive.
    // A false that comes in stays false either way.
    if (http11) {
        keepAlive = keepAlive && !hasToken(connection, "close");
    } else {
        keepAlive = keepAlive && hasToken(connection, "keep-alive");
    }

    std::string out;
    out.reserve(256 + w.body.size());
    out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(w.status)).push_back(' ');
    std::string_view reason = statusText(w.status);
    // A status without a known text still gets a reason, in the form "799 status code 799".
    if (reason.empty())
        out.append("status code ").append(std::to_string(w.status));
    else
        out.append(reason);
    out.append("\r\n");

    // The handler's fields sorted by name, as clients and caches expect a
    // stable order; the framing is the server's alone. An answer has a
    // handful, sorted in place by insertion, which keeps equal names in
    // the order they were added.
    boost::container::small_vector<const Headers::Field*, 16> fields;
    for (const auto& f : w.headers) {
        // A handler's own values for these are dropped, since a second copy beside the ones
        // written below would contradict the framing.
        if (escape::equalFold(f.first, "Content-Length") || escape::equalFold(f.first, "Transfer-Encoding") ||
            escape::equalFold(f.first, "Connection") || escape::equalFold(f.first, "Date"))
            continue;
        // With A and C already held, B steps back past C and lands between them. The order is by
        // byte, so upper case sorts before lower case.
        auto at = fields.end();
        while (at != fields.begin() && f.first < (*(at - 1))->first) --at;
        fields.insert(at, &f);
    }
    for (const auto* f : fields) appendHeader(out, f->first, f->second);

    bool lengthKnown = false, chunked = false;
    if (withBody) {
        // HEAD sends no body, so an unknown length neither calls for chunks nor forces a close.
        if (head) {
            lengthKnown = !w.body.empty() && w.body.size() <= kMaxUnchunkedBody;
        } else if (w.body.size() <= kMaxUnchunkedBody) {
            // A body of 2048 bytes gets Content-Length; one of 2049 is chunked on HTTP/1.1, and on
            // HTTP/1.0 goes out bare and ends with the connection.
            lengthKnown = true;
        } else if (http11) {
            chunked = true;
        }
        if (!lengthKnown && !chunked && !head) keepAlive = false;  // the end of the body is the close
    }
    // Only a departure from the version's default is announced.
    if (!http11 && keepAlive) appendHeader(out, "Connection", "keep-alive");
    if (http11 && !keepAlive) appendHeader(out, "Connection", "close");
    if (chunked) appendHeader(out, "Transfer-Encoding", "chunked");
    appendHeader(out, "Date", currentDate());
    if (lengthKnown) appendHeader(out, "Content-Length", std::to_string(w.body.size()));
    out.append("\r\n");

    if (!withBody || head) return out;
    if (chunked) {
        // The whole body is one chunk: 4096 bytes go out after "1000", followed by the empty last
        // chunk. Sixteen hex digits, the line break and the terminating null take 19 bytes.
        char size[20];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", w.body.size());
        out.append(size, static_cast<std::size_t>(n)).append(w.body).append("\r\n0\r\n\r\n");
    } else {
        out.append(w.body);
    }
    return out;
}

std::string plainAnswer(int status, std::string_view detail) {
    Request r;
    Response w;
    std::string text = std::to_string(status) + " " + std::string(statusText(status));
    if (!detail.empty()) text.append(": ").append(detail);
    Error(w, text, status);
    w.body.pop_back();  // these carry no line break
    // serializeResponse never turns a false keepAlive into true, so this answer ends its
    // connection.
    bool keepAlive = false;
    return serializeResponse(r, w, keepAlive);
}

std::string_view refusal(Request& r) {
    // An HTTP/1.1 request names exactly one host; several would let two
    // parties read one request differently.
    std::size_t hosts = r.headers.count("Host");
    // The first reason that applies wins. HTTP/1.0 may omit Host, but two Host headers are refused
    // in any version.
    return !setTarget(r, std::move(r.target)) ? "malformed request target"
           : hosts > 1                        ? "too many Host headers"
           : hosts == 0 && r.version >= 11    ? "missing required Host header"
                                              : "";
}

int readFailureStatus(const boost::system::error_code& ec) {
    namespace he = boost::beast::http;
    // Whatever matches no case, such as end_of_stream or partial_message, ends as 0.
    return ec == he::error::header_limit                  ? 431
           : ec == he::error::body_limit                  ? 413
           : ec == boost::asio::error::timed_out          ? 408
           : ec == boost::system::errc::not_enough_memory ? 503
           : isParseError(ec)                             ? 400
                                                          : 0;
}

bool expectsContinue(const Request& r) {
    return escape::equalFold(r.headers.get("Expect"), "100-continue");
}

}  // namespace http
