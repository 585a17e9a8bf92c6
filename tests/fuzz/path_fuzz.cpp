// Path cleaning, escaping and the service's route table on any bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "http/mux.hpp"
#include "http/path.hpp"

namespace {

using fuzz::fail;

// A handler only so that handle() has something to register: the fuzz target calls match and not
// serve, so the body does not run. The co_return makes it a coroutine, which is how it yields a
// finished net::Task<void> without returning one itself.
net::Task<void> nothing(const http::Request&, http::Response&) {
    co_return;
}

// The table is built on the first call and kept for the whole process, so an input costs one match
// and not four registrations. It is const, so no input can change what the next one sees.
const http::ServeMux& routes() {
    static const http::ServeMux mux = [] {
        http::ServeMux m;
        m.handle("/api/", nothing);
        m.handle("POST /auth/OAuth", nothing);
        m.handle("GET /auth/google/callback", nothing);
        m.handle("GET /auth/profile", nothing);
        return m;
    }();
    return mux;
}

// Space is refused along with the control bytes, and so is everything from 0x7f up. The loop
// variable is unsigned because a plain char may be signed, and 0x80 would then compare as
// negative. An empty string passes.
bool controlFree(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    std::string clean = http::cleanPath(in);
    // The empty test comes first, since front() on an empty string is undefined.
    if (clean.empty() || clean.front() != '/') fail("cleaned path not rooted", in);
    if (http::cleanPath(clean) != clean) fail("cleaning is not idempotent", in);
    if (clean.find("//") != std::string::npos) fail("repeated slash left", in);
    // A dot segment at the very end has no slash after it, as in "/a/..", so the two searches miss
    // it and the ends_with tests catch it.
    if (clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos || clean.ends_with("/..") ||
        clean.ends_with("/."))
        fail("dot segment left", in);

    std::string escaped = http::escapePath(in);
    auto back = http::unescapePath(escaped);
    if (!back || *back != in) fail("escaping does not round-trip", in);
    if (!http::validEncodedPath(escaped)) fail("escaped path is not valid", in);
    if (!controlFree(http::locationSafe(in))) fail("location keeps a control byte", in);

    // The method is the input's first word, the rest the escaped path and query.
    auto blank = in.find(' ');
    // "POST /auth/OAuth?x=1" gives the method "POST", the path "/auth/OAuth" and the query "x=1".
    // Input with no space is all target and is tried as a GET; a leading space gives an empty
    // method.
    std::string_view method = blank == std::string_view::npos ? std::string_view("GET") : in.substr(0, blank);
    std::string_view target = blank == std::string_view::npos ? in : in.substr(blank + 1);
    auto q = target.find('?');
    // Without a '?' q is npos, and substr then takes the whole target as the path.
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    http::Match m = routes().match(method, path, query);
    switch (m.kind) {
        case http::Match::Kind::Found:
            if (!m.route) fail("found without a route", in);
            break;
        case http::Match::Kind::Redirect:
            // starts_with also refuses an empty location, which controlFree alone would let
            // through.
            if (!controlFree(m.location) || !m.location.starts_with('/')) fail("bad redirect location", in);
            break;
        case http::Match::Kind::MethodNotAllowed:
            if (m.allow.empty()) fail("405 without Allow", in);
            break;
        case http::Match::Kind::NotFound:
            break;
    }
    return 0;
}
