/*
 * Classifies a request from its headers alone: a Sec-Fetch header that is present decides by
 * itself, and the older Accept or Origin is the fallback only when it is absent.
 */
#include "internal/handlers/browserRequest.hpp"

#include "escape/escape.hpp"
#include "http/url.hpp"

namespace handlers {

bool isNavigation(const http::Request& r) {
    const std::string_view mode = r.headers.get("Sec-Fetch-Mode");
    // A mode of "cors" ends the test here, even when Accept names text/html.
    if (!mode.empty()) return escape::equalFold(mode, "navigate");
    for (std::string_view accept : r.headers.values("Accept"))
        if (escape::lowered(accept).find("text/html") != std::string::npos) return true;
    return false;
}

bool crossSiteRefused(const http::Request& r, const http::Origin& own, const oauth2::ReturnTo& listed) {
    const std::string_view site = r.headers.get("Sec-Fetch-Site");
    const std::string_view origin = r.headers.get("Origin");
    if (!site.empty()) return escape::equalFold(site, "cross-site") && !listed.listedOrigin(origin);
    if (origin.empty()) return false;
    // An Origin that does not parse counts as not own and is left to the list.
    if (auto url = http::parseUrl(origin); url && url->origin() == own) return false;
    return !listed.listedOrigin(origin);
}

}  // namespace handlers
