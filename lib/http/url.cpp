/*
 * Takes web addresses apart and resolves references, working on the text alone with no name
 * lookup. splitAddress cuts an address into views, so the caller's text must outlive them; the
 * address tests and parseUrl build on it, and parseUrl copies what it keeps. resolveReference goes
 * through Boost.URL instead: a strict parse first, a leniently encoded copy if that fails, then
 * the result assembled from the still encoded parts.
 */
#include "http/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "escape/escape.hpp"

namespace http {

namespace urls = boost::urls;

namespace {

// The reference with what no URI may hold percent-encoded, as browsers do:
// bytes past ASCII, '{', '|', a '%' that starts no escape, brackets (which
// only an IPv6 host may hold, and a reference that has one parsed as it
// was). Blanks and control bytes stay, to be refused.
std::string encodeLeniently(std::string_view ref) {
    constexpr auto kKept = urls::unreserved_chars + urls::grammar::lut_chars(":/?@!$&'()*+,;=");
    std::string out;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const char c = ref[i];
        const auto u = static_cast<unsigned char>(c);
        // A '%' passes only with two hex digits after it, so "%41" stays as it is while "100%"
        // becomes "100%25".
        if (c == '%' ? i + 2 < ref.size() && escape::hexValue(ref[i + 1]) >= 0 && escape::hexValue(ref[i + 2]) >= 0
                     : u <= 0x20 || u == 0x7F || kKept(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        escape::appendHex(out, u, escape::kHexUpper);
    }
    return out;
}

// RFC 3986 section 5.2.4, as its steps are written.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    // With no slash in out, rfind gives npos, and min turns that into out.size(): erase then
    // removes nothing, where npos itself would throw.
    auto dropLastSegment = [&] { out.erase(std::min(out.size(), out.rfind('/'))); };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            // Three of the four characters go, so the last slash starts the next segment.
            // "/a/b/../c" has put "/a/b" in out by now; the rest becomes "/c", out shrinks to
            // "/a", and the result is "/a/c".
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 because a leading slash belongs to its segment. So at least
            // one character is taken each time, and the loop ends.
            auto end = std::min(in.find('/', 1), in.size());
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out;
}

}  // namespace

bool isHostName(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view label = s.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-') return false;
        // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

// Expects an IPv6 address without its brackets, as AddressParts::host gives it; inet_pton refuses
// "[::1]".
bool isLoopbackHost(std::string_view name) {
    const std::string host = escape::lowered(name);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string_view AddressParts::hostPort() const {
    // The last '@' ends the user information, so "u@x@h:80" gives "h:80".
    const auto at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::string_view AddressParts::host() const {
    const std::string_view hp = hostPort();
    if (!hp.starts_with('[')) return hp.substr(0, hp.find(':'));
    const auto close = hp.find(']');
    // An unclosed bracket gives an empty host, which the callers here treat as no address.
    return close == std::string_view::npos ? std::string_view{} : hp.substr(1, close - 1);
}

std::optional<AddressParts> splitAddress(std::string_view text) {
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view after = text.substr(sep + 3);
    const auto end = std::min(after.find_first_of("/?#"), after.size());
    return AddressParts{text.substr(0, sep), after.substr(0, end), after.substr(end)};
}

bool isWebAddress(std::string_view text) {
    const auto parts = splitAddress(text);
    if (!parts || parts->host().empty()) return false;
    const std::string scheme = escape::lowered(parts->scheme);
    return scheme == "http" || scheme == "https";
}

// True for https to any host, and for any scheme at all when the host is loopback.
bool isReachedPrivately(std::string_view text) {
    const auto parts = splitAddress(text);
    if (!parts || parts->scheme.empty() || parts->host().empty()) return false;
    return escape::equalFold(parts->scheme, "https") || isLoopbackHost(parts->host());
}

Origin Url::origin() const {
    return {tls, escape::lowered(host), port};
}

// Our own grammar rather than Boost.URL's parser: the failure texts are the
// service's, and a dialer takes what a strict parser refuses (a '{' in a
// path, say), as it always has.
std::expected<Url, std::string> parseUrl(std::string_view text) {
    // Host and target are copied as written further down, so blanks and line breaks have to be
    // refused before that.
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return std::unexpected("invalid character in URL");
    const auto parts = splitAddress(text);
    const std::string scheme = parts ? escape::lowered(parts->scheme) : std::string();
    if (!parts || (scheme != "http" && scheme != "https"))
        return std::unexpected("unsupported protocol scheme " + escape::quote(scheme));
    Url url;
    url.tls = scheme == "https";
    const std::string_view target = parts->rest.substr(0, parts->rest.find('#'));
    url.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);

    const std::string_view authority = parts->hostPort();
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::unexpected("invalid port after host");
        if (!after.empty()) port = after.substr(1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1" leaves
        // the host empty.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("no Host in request URL");
    // Digits and length are checked before std::stoi runs, so it can neither throw nor overflow.
    // An empty port, as in "h:", passes and gets the default.
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5 ||
        (!port.empty() && (std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)))
        return std::unexpected("invalid port " + escape::quote(port));
    const std::string defaultPort = url.tls ? "443" : "80";
    url.host = std::string(host);
    url.port = port.empty() ? defaultPort : std::string(port);
    std::string bracketed = authority.starts_with('[') ? "[" + url.host + "]" : url.host;
    url.hostPort = bracketed + ":" + url.port;
    url.hostField = url.port == defaultPort ? bracketed : url.hostPort;
    return url;
}

std::string resolveReference(std::string_view base, std::string_view ref) {
    // A fragment stays with the one who reads the page: never sent.
    ref = ref.substr(0, ref.find('#'));
    // The parsed views point into these strings, so they are declared out here to live as long as
    // b and r.
    std::string baseText, refText;
    auto b = urls::parse_uri(base);
    if (!b) {
        baseText = encodeLeniently(base);
        b = urls::parse_uri(baseText);
    }
    auto r = urls::parse_uri_reference(ref);
    if (!r) {
        refText = encodeLeniently(ref);
        r = urls::parse_uri_reference(refText);
    }
    // What still does not parse, such as a reference with a blank in it, goes back unresolved,
    // without its fragment.
    if (!b || !r) return std::string(ref);

    // RFC 3986 section 5.2.2, on the parts as written: nothing decoded.
    std::string out = std::string(r->has_scheme() ? r->scheme() : b->scheme()) + ":";
    auto authority = [&](const urls::url_view& u) {
        if (u.has_authority()) out.append("//").append(u.encoded_authority());
    };
    auto query = [&](const urls::url_view& u) {
        // An empty query is still a query: "/p?" keeps its question mark.
        if (u.has_query()) out.append("?").append(u.encoded_query());
    };
    if (r->has_scheme() || r->has_authority()) {
        authority(*r);
        std::string path = removeDotSegments(r->encoded_path());
        // "http:/.//x" must not come to name the host x.
        if (!r->has_authority() && path.starts_with("//")) out += "/.";
        out += path;
        query(*r);
        return out;
    }
    authority(*b);
    // A reference within the base's authority names its path from the root.
    auto rooted = [&](std::string path) {
        if (b->has_authority() && path.empty()) path = "/";
        return path;
    };
    std::string_view path = r->encoded_path();
    // Only here can the base's query survive: against "/p?a", an empty reference gives "/p?a" and
    // "?b" gives "/p?b".
    if (path.empty()) {
        out += rooted(std::string(b->encoded_path()));
        query(r->has_query() ? *r : *b);
        return out;
    }
    if (path.starts_with('/')) {
        out += removeDotSegments(path);
    } else {
        // Section 5.2.3: the base's path up to its last segment.
        std::string_view basePath = b->encoded_path();
        // Base path "/a/b" and reference "../c" merge to "/a/../c", which becomes "/c". Without a
        // slash in the base path, npos + 1 is 0 and nothing of it is kept.
        std::string merged =
            b->has_authority() && basePath.empty() ? "/" : std::string(basePath.substr(0, basePath.rfind('/') + 1));
        out += rooted(removeDotSegments(merged.append(path)));
    }
    query(*r);
    return out;
}

}  // namespace http
