/*
 * Works out the request that follows a redirect, then rewrites the old request to match. The
 * caller takes the step from followRedirect and, unless it is an error, passes it to applyRedirect
 * with the new URL.
 */
#include "http/follow_redirects.hpp"

namespace http {

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<Redirected, std::string> followRedirect(int status, std::string_view method, bool hasBody,
                                                      const Origin& from, const Origin& to) {
    if (from.tls && !to.tls) return std::unexpected("redirect from https to http not followed");
    const bool sameOrigin = from == to;
    if (status == 307 || status == 308) {
        // Only a body ties 307 and 308 to the origin: a GET without one still goes elsewhere, but
        // without credentials.
        if (hasBody && !sameOrigin)
            return std::unexpected(std::to_string(status) +
                                   " redirect to another origin not followed: it would send the request body there");
        return Redirected{std::string(method), true, sameOrigin};
    }
    // A POST answered with 302 goes on as GET, even within the same origin.
    return Redirected{method == "HEAD" ? "HEAD" : "GET", false, sameOrigin};
}

void applyRedirect(ClientRequest& req, std::string url, Redirected step) {
    req.url = std::move(url);
    req.method = std::move(step.method);
    if (!step.keepBody) {
        req.body.clear();
        req.headers.erase("Content-Type");
    }
    if (!step.keepCredentials)
        for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.headers.erase(name);
}

}  // namespace http
