#include "oauth2/config.hpp"

#include "oauth2/form.hpp"

namespace oauth2 {

std::string AuthCodeURL(const Config& config, std::string_view state) {
    Form query{{"access_type", "offline"}, {"client_id", config.ClientID}, {"response_type", "code"}};
    if (!config.RedirectURL.empty()) query.emplace_back("redirect_uri", config.RedirectURL);
    if (!config.Scopes.empty()) {
        std::string scope = config.Scopes.front();
        for (std::size_t i = 1; i < config.Scopes.size(); ++i) scope += ' ' + config.Scopes[i];
        query.emplace_back("scope", std::move(scope));
    }
    if (!state.empty()) query.emplace_back("state", state);
    const std::string& base = config.Endpoint.AuthURL;
    return base + (base.find('?') == std::string::npos ? "?" : "&") + EncodeForm(std::move(query));
}

}  // namespace oauth2
