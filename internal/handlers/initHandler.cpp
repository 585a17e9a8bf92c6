#include "internal/handlers/initHandler.hpp"

#include "internal/handlers/signInPage.hpp"
#include "oauth2/state.hpp"

namespace handlers {

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg) {
    auto h = std::make_shared<Handler>(http::ClientLimits{.total = std::chrono::seconds(cfg.GOOGLE_TIMEOUT)});
    h->DB.store(std::move(db));
    h->Config = std::move(cfg);
    h->signIn = {.authCodeURL = oauth2::AuthCodeURL(h->getGoogleOauthConfig(), ""),
                 .stateCookies = oauth2::stateCookiesFor(h->Config.OAUTH_REDIRECT_URL),
                 .pagePolicy = signInPagePolicy(h->Config.GOOGLE_AUTH_URL)};
    h->sessionCookie = sessionCookieFor(h->Config.OAUTH_REDIRECT_URL, h->Config.SESSION_MAX_AGE);
    h->sessions = std::make_unique<SessionCache>(std::chrono::seconds(h->Config.SESSION_CACHE_SECONDS));
    return h;
}

}  // namespace handlers
