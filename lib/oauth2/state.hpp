#pragma once
// The sign-in state: a fresh random value per sign-in, sent to the provider
// and kept in a cookie of the browser that started the sign-in, so that the
// callback accepts only the browser's own sign-in. Each sign-in has a
// cookie of its own, named after its state, so that sign-ins started in
// several tabs do not overwrite each other.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oauth2/return_to.hpp"

namespace oauth2 {

// An unguessable::token: 43 characters of base64url.
std::expected<std::string, std::string> newState();

// The state cookies of a deployment; they depend on the redirect address
// alone, so a service builds this once.
//
// With an https redirect address a cookie is "__Host-qel_state_" and the
// state's first 8 characters, with Path=/ and Secure: the prefix keeps a
// sibling subdomain or a plain-http page from planting one. Otherwise it is
// "qel_state_" and those characters, limited to the path of the redirect
// address (the callback). Its value is the state, then "." and the
// return_to in base64url when the sign-in carries one, so that the page to
// return to comes back only with the browser that asked for it. It lives
// ten minutes, HttpOnly, SameSite=Lax.
struct StateCookies {
    std::string prefix;      // of every name
    std::string attributes;  // after the value
    std::string expiredAttributes;
    // The pages the return_to kept with a state may name.
    ReturnTo returnPages;
    // State cookies a browser holds at most: a sign-in that finds this
    // many expires the oldest.
    static constexpr std::size_t kHeld = 4;

    // The cookie's name for state; empty when state is too short to name one.
    std::string name(std::string_view state) const;
    // The Set-Cookie value that keeps state (and returnTo, if not empty).
    std::string set(std::string_view state, std::string_view returnTo) const;
    // The Set-Cookie value that removes the cookie of state again.
    std::string expired(std::string_view state) const;
    // The Set-Cookie values that remove the oldest state cookies among the
    // request's Cookie header values, so that with one more at most kHeld
    // are held.
    std::vector<std::string> expiredOldest(std::span<const std::string_view> cookieHeaders) const;

    // When exactly one cookie of state's name came among the request's
    // Cookie header values and its state part equals state (compared in
    // constant time): the return_to kept with it, empty when there is none
    // or returnTo does not take it. Nothing otherwise.
    std::optional<std::string> check(std::string_view state, std::span<const std::string_view> cookieHeaders) const;
};

StateCookies stateCookiesFor(std::string_view redirectURL, ReturnTo returnTo = {});

}  // namespace oauth2
