#include "internal/handlers/initHandler.hpp"

#include "http/url.hpp"
#include "internal/handlers/googleUserInfo.hpp"
#include "oauth2/state.hpp"

namespace handlers {

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg) {
    auto h = std::make_shared<Handler>(http::ClientLimits{.total = std::chrono::seconds(cfg.GOOGLE_TIMEOUT)});
    h->DB.store(std::move(db));
    h->Config = std::move(cfg);
    const configs::Config& c = h->Config;
    const oauth2::Config google = h->getGoogleOauthConfig();
    // Google offers the institution's accounts first when it is told the
    // one domain they are of.
    const auto domains = allowedDomains(c.ALLOWED_EMAIL_DOMAIN);
    oauth2::Form hint;
    if (domains.size() == 1) hint.emplace_back("hd", domains.front());
    oauth2::Form selectAccount = hint;
    selectAccount.emplace_back("prompt", "select_account");
    std::string shownDomains;
    for (std::string_view d : domains) shownDomains.append(shownDomains.empty() ? "" : ", ").append(d);
    auto redirect = http::parseUrl(c.OAUTH_REDIRECT_URL);
    h->signIn = {.authCodeURL = oauth2::AuthCodeURL(google, ""),
                 .browserAuthCodeURL = oauth2::AuthCodeURL(google, "", std::move(hint)),
                 .selectAccountURL = oauth2::AuthCodeURL(google, "", std::move(selectAccount)),
                 .stateCookies = oauth2::stateCookiesFor(c.OAUTH_REDIRECT_URL,
                                                         {.hosts = oauth2::parseHostList(c.RETURN_TO_HOSTS).hosts}),
                 .pagePolicy = pagePolicy(c.GOOGLE_AUTH_URL),
                 .own = redirect ? redirect->origin() : http::Origin{},
                 .domains = std::move(shownDomains)};
    h->sessionCookie = sessionCookieFor(c.OAUTH_REDIRECT_URL, c.SESSION_MAX_AGE, c.SESSION_COOKIE_DOMAIN);
    h->sessions = std::make_unique<SessionCache>(std::chrono::seconds(h->Config.SESSION_CACHE_SECONDS));
    return h;
}

}  // namespace handlers
