#include "internal/handlers/initHandler.hpp"

#include "oauth2/state.hpp"

namespace handlers {

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg) {
    auto h = std::make_shared<Handler>(http::ClientLimits{.total = std::chrono::seconds(cfg.GOOGLE_TIMEOUT)});
    h->DB.store(std::move(db));
    h->Config = std::move(cfg);
    h->SignIn = {.authCodeURL = oauth2::AuthCodeURL(h->getGoogleOauthConfig(), ""),
                 .cookieAttributes = oauth2::StateCookieAttributes(h->Config.OAUTH_REDIRECT_URL)};
    return h;
}

}  // namespace handlers
