#pragma once
// The service's own sign-in page, to which a protected application sends
// its signed-out visitors.

#include <string>
#include <string_view>

namespace handlers {

// The page: one form that POSTs, with an empty body, to the sign-in route,
// carrying returnTo (a usable one, or empty for none) in its query.
std::string signInPageHtml(std::string_view returnTo);

// Its Content-Security-Policy: nothing may load, the form may go to this
// host and on to the authorization endpoint (browsers check the redirect
// that follows the POST too), and no page may frame it.
std::string signInPagePolicy(std::string_view authURL);

// "scheme://host[:port]" of an absolute address, in lower case; empty when
// it has none.
std::string originOf(std::string_view url);

}  // namespace handlers
