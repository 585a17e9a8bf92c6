#pragma once
// A request multiplexer: patterns of a method and a path, subtree mounts,
// path cleaning, and the 301, 404 and 405 answers.
//
// Patterns: "METHOD /exact/path" matches that method on exactly that path
// (a GET pattern also serves HEAD); "/prefix/" with no method matches every
// method on the prefix and every path below it.
//
// An answer records the path of the exact route it came from (the route
// names it is counted by), or none for the mux's own 301 and 404.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "net/task.hpp"

namespace http {

using HandlerFunc = std::function<net::Task<void>(const Request&, Response&)>;

// Told of each answer a handler gave, before it is sent, on the thread
// that serves the request: it must be quick (a counter, say).
using AnswerHook = std::function<void(const Request&, const Response&)>;

struct Route {
    std::string method;  // empty: any method
    std::string path;
    bool subtree = false;  // path ends in "/"
    HandlerFunc handler;
    std::string shownPath;  // path below the mux's mount: what answers record
};

// What a request's method and escaped path lead to.
struct Match {
    enum class Kind { Found, NotFound, MethodNotAllowed, Redirect };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;  // Found; MethodNotAllowed: one of the path's
    std::string allow;             // MethodNotAllowed: "GET, HEAD"
    std::string location;          // Redirect: cleaned path, query kept
};

class ServeMux {
public:
    // mountedAt: the prefix that a mount of this mux removes from the paths
    // before they reach it ("/api"); the routes answers record carry it.
    explicit ServeMux(std::string mountedAt = {}) : mountedAt_(std::move(mountedAt)) {}

    // Routes are added before the first request is served.
    void handle(std::string_view pattern, HandlerFunc handler);
    // Hands every path below inner's mountedAt to inner, the prefix removed
    // (StripPrefix).
    void mount(std::shared_ptr<const ServeMux> inner);
    // The paths answers may record: of every exact route, this mux's and
    // those of the muxes mounted on it, once each, in the order added.
    std::vector<std::string_view> routes() const;

    // Pure: which route, redirect or error the request gets.
    Match match(std::string_view method, std::string_view escapedPath, std::string_view rawQuery) const;

    // Answers the request: runs the matched route or writes the redirect,
    // 404 or 405 answer.
    net::Task<void> serve(const Request& r, Response& w) const;

private:
    const Route* find(std::string_view method, std::string_view path) const;
    // Whether some subtree's path is path with a slash added (for any
    // method); false spares building that path for every request below a
    // mount.
    bool hasTreeAt(std::string_view path) const;
    std::string mountedAt_;
    std::vector<Route> routes_;
    std::vector<std::shared_ptr<const ServeMux>> mounted_;
};

// Hands the mux's serve to a server or a mount.
HandlerFunc handlerOf(const ServeMux& mux);

// Removes prefix from the request's path (and raw path) for next; a
// request whose path lacks the prefix gets 404. Instead of copying the
// request with its headers, the mount lends next the caller's own, its paths
// shortened while next runs and put back before the mount returns (or
// throws): the request must be a non-const object, as the server's and any
// test's are, and whoever holds it sees the shortened paths meanwhile.
HandlerFunc StripPrefix(std::string prefix, HandlerFunc next);

// The redirect answer: Location, and for GET a one-line HTML link.
void Redirect(const Request& r, Response& w, std::string_view location, int status);

// The 404 answer.
void NotFound(Response& w);

}  // namespace http
