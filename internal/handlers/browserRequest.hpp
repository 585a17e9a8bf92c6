#pragma once
// What a browser's request says of itself: whether it loads a page, and
// whether another site sent it (its Sec-Fetch-* and Origin headers).

#include <string_view>

#include "http/message.hpp"
#include "http/origin.hpp"
#include "oauth2/return_to.hpp"

namespace handlers {

// A top-level page load: "Sec-Fetch-Mode: navigate", or, from a browser
// that sends no Sec-Fetch-Mode, an Accept that names text/html. A script's
// fetch, a proxy's sub-request or curl is none.
bool isNavigation(const http::Request& r);

inline constexpr std::string_view kCrossSiteRefused = "Cross-site request refused";

// Whether a request that changes what the browser holds (a sign-in's
// start, a sign-out) comes from a page of another site and is refused:
// "Sec-Fetch-Site: cross-site" unless its Origin is a listed return host;
// without Sec-Fetch-Site, an Origin that is neither own nor a listed
// return host. Same-origin and same-site requests, and requests with
// neither header (scripts, the API), go on.
bool crossSiteRefused(const http::Request& r, const http::Origin& own, const oauth2::ReturnTo& listed);

}  // namespace handlers
