#include "oauth2/config.hpp"

#include "oauth2/form.hpp"

namespace oauth2 {

namespace {

constexpr std::string_view kStateParameter = "&state=";

// Every parameter but the state.
std::string withoutState(const Config& config, Form query) {
    query.emplace_back("access_type", "offline");
    query.emplace_back("client_id", config.ClientID);
    query.emplace_back("response_type", "code");
    if (!config.RedirectURL.empty()) query.emplace_back("redirect_uri", config.RedirectURL);
    if (!config.Scopes.empty()) {
        std::string scope = config.Scopes.front();
        for (std::size_t i = 1; i < config.Scopes.size(); ++i) scope += ' ' + config.Scopes[i];
        query.emplace_back("scope", std::move(scope));
    }
    const std::string& base = config.Endpoint.AuthURL;
    return base + (base.find('?') == std::string::npos ? "?" : "&") + encodeForm(std::move(query));
}

}  // namespace

std::string AuthCodeURL(const Config& config, std::string_view state, Form extra) {
    return withState(withoutState(config, std::move(extra)), state);
}

std::string withState(std::string_view authCodeURL, std::string_view state) {
    if (state.empty()) return std::string(authCodeURL);
    // access_type is always there, so the state follows an "&". A state
    // needs no escaping as a rule, which the reservation counts on.
    std::string url;
    url.reserve(authCodeURL.size() + kStateParameter.size() + state.size());
    url.append(authCodeURL).append(kStateParameter);
    appendQueryEscaped(url, state);
    return url;
}

}  // namespace oauth2
