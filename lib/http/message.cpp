/*
 * Turns a raw request target into the fields of a Request and back into a wire path, and builds
 * the plain-text error answer. setTarget stores rawPath only when escaping the decoded path again
 * would not reproduce it; escapedPath relies on that rule and takes an empty rawPath to mean the
 * default escaping.
 */
#include "http/message.hpp"

#include "http/path.hpp"

namespace http {

// The view points into r or scratch, so both must outlive it and stay unchanged while it is used.
std::string_view escapedPath(const Request& r, std::string& scratch) {
    // rawPath is tested against path again because both are public fields that can be changed
    // apart; one that no longer fits is ignored and path is used.
    if (!r.rawPath.empty() && validEncodedPath(r.rawPath) && unescapesTo(r.rawPath, r.path)) return r.rawPath;
    if (!needsEscaping(r.path)) return r.path;
    scratch = escapePath(r.path);
    return scratch;
}

// On false, target and rawQuery may already be replaced, while path and rawPath keep their old
// values.
bool setTarget(Request& r, std::string target) {
    r.target = std::move(target);
    std::string_view rest = r.target;
    // Absolute form ("http://host/path"), as sent to proxies: keep the path.
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos && !rest.starts_with('/')) {
        auto slash = rest.find('/', scheme + 3);
        rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    std::string_view rawPath = rest;
    r.rawQuery.clear();
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        rawPath = rest.substr(0, q);
        r.rawQuery = std::string(rest.substr(q + 1));
    }
    if (rawPath != "*" && !rawPath.starts_with('/')) return false;
    auto decoded = unescapePath(rawPath);
    if (!decoded) return false;
    r.path = std::move(*decoded);
    // Without escapes the decoded path is the raw one, which is its default
    // escaping exactly when no byte in it needs one.
    bool defaultEscaping =
        rawPath.find('%') == std::string_view::npos ? !needsEscaping(r.path) : escapePath(r.path) == rawPath;
    // For "/a%2Fb" path is "/a/b", which escapes to itself, so the raw form is kept and the
    // escaped slash is not lost.
    r.rawPath = defaultEscaping ? std::string() : std::string(rawPath);
    return true;
}

std::string_view statusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

void Error(Response& w, std::string_view message, int status) {
    // A length set earlier would describe the body that is replaced below.
    w.headers.erase("Content-Length");
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body.assign(message);
    w.body.push_back('\n');
}

}  // namespace http
