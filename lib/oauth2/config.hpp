#pragma once
// The settings of an OAuth 2.0 client (authorization-code flow) and the
// address that sends a browser to the provider's consent page.

#include <string>
#include <string_view>
#include <vector>

#include "oauth2/form.hpp"

namespace oauth2 {

struct Endpoint {
    std::string AuthURL;
    std::string TokenURL;
};

// The client authenticates with its identifier and secret as form fields in
// the body of token requests, never in an Authorization header.
struct Config {
    std::string ClientID;
    std::string ClientSecret;
    oauth2::Endpoint Endpoint;
    std::string RedirectURL;
    std::vector<std::string> Scopes;
};

// The authorization address: AuthURL, "?" (or "&" when AuthURL already holds
// a query), then access_type=offline, client_id (even when empty),
// redirect_uri, response_type=code, scope (joined by blanks) and state.
// redirect_uri, scope and state are left out when empty. The parameters of
// extra (a hint, a prompt) join them in the order of their names; none may
// be named state, which comes last.
std::string AuthCodeURL(const Config& config, std::string_view state, Form extra = {});

// AuthCodeURL(config, state) from AuthCodeURL(config, ""), which depends on
// the settings alone and so is built once: the state's name sorts after
// every other parameter, so it only ever comes last.
std::string withState(std::string_view authCodeURL, std::string_view state);

}  // namespace oauth2
