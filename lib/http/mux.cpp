#include "http/mux.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "http/html.hpp"
#include "http/path.hpp"

namespace http {

namespace {

// Compares a path segment as received (escaped) with a literal one.
bool segmentEquals(std::string_view escaped, std::string_view literal) {
    if (escaped.find('%') == std::string_view::npos) return escaped == literal;
    return unescapesTo(escaped, literal);
}

// Whether the escaped path equals the literal route path, segment by segment.
bool pathEquals(std::string_view escaped, std::string_view literal) {
    while (true) {
        auto a = escaped.find('/', 1);
        auto b = literal.find('/', 1);
        if (!segmentEquals(escaped.substr(0, a), literal.substr(0, b))) return false;
        if (a == std::string_view::npos || b == std::string_view::npos)
            return a == std::string_view::npos && b == std::string_view::npos;
        escaped.remove_prefix(a);
        literal.remove_prefix(b);
    }
}

bool pathMatches(const Route& route, std::string_view escaped) {
    if (!route.subtree) return pathEquals(escaped, route.path);
    // A subtree takes its own path and everything below it.
    auto cut = route.path.size();
    if (escaped.size() < cut) return false;
    return pathEquals(escaped.substr(0, cut - 1), route.path.substr(0, cut - 1)) && escaped[cut - 1] == '/';
}

bool methodMatches(const Route& route, std::string_view method) {
    return route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
}

std::string withQuery(std::string_view path, std::string_view rawQuery) {
    std::string out = locationSafe(path);
    if (!rawQuery.empty()) {
        out.push_back('?');
        out.append(locationSafe(rawQuery));
    }
    return out;
}

}  // namespace

void ServeMux::handle(std::string_view pattern, HandlerFunc handler) {
    Route route;
    if (auto blank = pattern.find(' '); blank != std::string_view::npos) {
        route.method = std::string(pattern.substr(0, blank));
        pattern.remove_prefix(blank + 1);
    }
    if (!pattern.starts_with('/')) throw std::invalid_argument("pattern path must start with /");
    route.path = std::string(pattern);
    route.subtree = pattern.ends_with('/');
    route.handler = std::move(handler);
    route.shownPath = mountedAt_ + route.path;
    routes_.push_back(std::move(route));
}

void ServeMux::mount(std::shared_ptr<const ServeMux> inner) {
    const std::string prefix = inner->mountedAt_;
    handle(prefix + "/",
           StripPrefix(prefix, [inner = inner](const Request& r, Response& w) { return inner->serve(r, w); }));
    mounted_.push_back(std::move(inner));
}

std::vector<std::string_view> ServeMux::routes() const {
    std::vector<std::string_view> out;
    auto add = [&out](std::string_view path) {
        if (std::ranges::find(out, path) == out.end()) out.push_back(path);
    };
    for (const Route& route : routes_)
        if (!route.subtree) add(route.shownPath);
    for (const auto& inner : mounted_)
        for (std::string_view path : inner->routes()) add(path);
    return out;
}

const Route* ServeMux::find(std::string_view method, std::string_view path) const {
    // An exact route wins over a subtree.
    const Route* best = nullptr;
    for (const auto& route : routes_) {
        if (!methodMatches(route, method) || !pathMatches(route, path)) continue;
        if (!route.subtree) return &route;
        if (!best || route.path.size() > best->path.size()) best = &route;
    }
    return best;
}

bool ServeMux::hasTreeAt(std::string_view path) const {
    // pathEquals(path + "/", tree) is pathEquals(path, tree without its
    // slash) for a rooted path; an unrooted one is left to the full test.
    if (!path.starts_with('/')) return true;
    return std::ranges::any_of(routes_, [&](const Route& route) {
        return route.subtree && route.path.size() > 1 &&
               pathEquals(path, std::string_view(route.path).substr(0, route.path.size() - 1));
    });
}

Match ServeMux::match(std::string_view method, std::string_view escaped, std::string_view rawQuery) const {
    Match m;
    // A clean path, as most are, is matched where it lies.
    std::string cleaned;
    std::string_view path = escaped;
    if (method != "CONNECT" && !isCleanPath(escaped)) path = cleaned = cleanPath(escaped);
    const Route* route = find(method, path);
    bool exact = route && (!route->subtree || route->path == path);
    // "/tree" where only "/tree/" exists: send the client to "/tree/".
    if (!exact && !path.ends_with('/') && hasTreeAt(path)) {
        std::string slashed = std::string(path) + "/";
        if (const Route* tree = find(method, slashed); tree && tree->subtree && pathEquals(slashed, tree->path)) {
            m.kind = Match::Kind::Redirect;
            m.location = withQuery(slashed, rawQuery);
            return m;
        }
    }
    if (path != escaped) {
        m.kind = Match::Kind::Redirect;
        m.location = withQuery(path, rawQuery);
        return m;
    }
    if (route) {
        m.kind = Match::Kind::Found;
        m.route = route;
        return m;
    }
    std::vector<std::string> allowed;
    for (const auto& r : routes_) {
        if (r.method.empty() || !pathMatches(r, path)) continue;
        if (!m.route) m.route = &r;
        allowed.push_back(r.method);
        if (r.method == "GET") allowed.emplace_back("HEAD");
    }
    if (allowed.empty()) return m;
    std::ranges::sort(allowed);
    auto [first, last] = std::ranges::unique(allowed);
    allowed.erase(first, last);
    m.kind = Match::Kind::MethodNotAllowed;
    for (const auto& a : allowed) {
        if (!m.allow.empty()) m.allow += ", ";
        m.allow += a;
    }
    return m;
}

net::Task<void> ServeMux::serve(const Request& r, Response& w) const {
    std::string scratch;
    Match m = match(r.method, escapedPath(r, scratch), r.rawQuery);
    // A mount leaves the recording to the mux it mounts.
    w.route = m.route && !m.route->subtree ? std::string_view(m.route->shownPath) : std::string_view();
    switch (m.kind) {
        case Match::Kind::Found:
            co_await m.route->handler(r, w);
            break;
        case Match::Kind::Redirect:
            Redirect(r, w, m.location, 301);
            break;
        case Match::Kind::MethodNotAllowed:
            w.headers.set("Allow", m.allow);
            Error(w, "Method Not Allowed", 405);
            break;
        case Match::Kind::NotFound:
            NotFound(w);
            break;
    }
}

HandlerFunc handlerOf(const ServeMux& mux) {
    return [&mux](const Request& r, Response& w) { return mux.serve(r, w); };
}

namespace {

struct Mount {
    std::string prefix;
    HandlerFunc next;
};

// The request's paths without the prefix for as long as this lives; the
// prefix is put back in place, so neither step allocates.
class PrefixCut {
public:
    PrefixCut(Request& r, std::string_view prefix, bool cutRaw) : r_(r), prefix_(prefix), cutRaw_(cutRaw) {
        r_.path.erase(0, prefix_.size());
        if (cutRaw_) r_.rawPath.erase(0, prefix_.size());
    }
    ~PrefixCut() {
        r_.path.insert(0, prefix_);
        if (cutRaw_) r_.rawPath.insert(0, prefix_);
    }
    PrefixCut(const PrefixCut&) = delete;
    PrefixCut& operator=(const PrefixCut&) = delete;

private:
    Request& r_;
    std::string_view prefix_;
    bool cutRaw_;
};

// A free coroutine holding its own reference to the mount, so the answer
// never depends on the lifetime of the std::function that started it.
net::Task<void> stripPrefix(std::shared_ptr<const Mount> mount, const Request& r, Response& w) {
    bool cutPath = std::string_view(r.path).starts_with(mount->prefix);
    bool cutRaw = std::string_view(r.rawPath).starts_with(mount->prefix);
    if (!cutPath || (!r.rawPath.empty() && !cutRaw)) {
        NotFound(w);
        co_return;
    }
    // Every request reaching a handler is a non-const object (see
    // StripPrefix), so writing through the reference is sound.
    PrefixCut cut(const_cast<Request&>(r), mount->prefix, cutRaw);
    co_await mount->next(r, w);
}

}  // namespace

HandlerFunc StripPrefix(std::string prefix, HandlerFunc next) {
    auto mount = std::make_shared<const Mount>(Mount{std::move(prefix), std::move(next)});
    return [mount](const Request& r, Response& w) { return stripPrefix(mount, r, w); };
}

void Redirect(const Request& r, Response& w, std::string_view location, int status) {
    w.headers.set("Location", location);
    bool hadType = w.headers.has("Content-Type");
    if (!hadType && (r.method == "GET" || r.method == "HEAD"))
        w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.status = status;
    if (!hadType && r.method == "GET")
        w.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
}

void NotFound(Response& w) {
    Error(w, "404 page not found", 404);
}

}  // namespace http
