// The Handler built from the settings, and what its operations share: the
// database handle, opened again when it was down, its schema check, and
// the console lines of its failures.

#include "internal/handlers/initHandler.hpp"

#include "configs/connectDB.hpp"
#include "console/console.hpp"
#include "escape/escape.hpp"
#include "http/forwarded.hpp"
#include "http/url.hpp"
#include "internal/handlers/callbackRules.hpp"
#include "internal/handlers/schemaCheck.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "oauth2/state.hpp"
#include "orm/db.hpp"

namespace handlers {

namespace {

// A batch of the use of sessions, on the database as it is now; the
// failure of one is in the database layer's log, and its uses are lost.
net::Task<void> writeUse(const Handler& h, std::vector<TokenHash> batch) {
    if (auto db = h.DB.load()) co_await recordUse(*db, batch);
}

// A batch of session lookups; a database that cannot be opened fails each.
net::Task<std::vector<SessionOrError>> lookUp(const Handler& h, std::span<const TokenHash> hashes) {
    auto db = co_await h.database();
    if (!db) co_return std::vector<SessionOrError>(hashes.size(), std::unexpected(db.error()));
    co_return co_await findSessions(**db, hashes, h.Config.SESSION_IDLE_TIMEOUT);
}

}  // namespace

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
    h->signIn = {.google = google,
                 .authCodeURL = oauth2::AuthCodeURL(google, ""),
                 .browserAuthCodeURL = oauth2::AuthCodeURL(google, "", std::move(hint)),
                 .selectAccountURL = oauth2::AuthCodeURL(google, "", std::move(selectAccount)),
                 .stateCookies = oauth2::stateCookiesFor(c.OAUTH_REDIRECT_URL,
                                                         {.hosts = oauth2::parseHostList(c.RETURN_TO_HOSTS).hosts}),
                 .pagePolicy = pagePolicy(c.GOOGLE_AUTH_URL),
                 .own = redirect ? redirect->origin() : http::Origin{},
                 .domains = std::move(shownDomains)};
    h->authLog.format = c.AUTH_LOG_FORMAT == "json" ? AuthLogFormat::Json : AuthLogFormat::Text;
    h->authLog.trustedProxies = http::parseAddressRanges(c.TRUSTED_PROXIES).ranges;
    if (!c.AUTH_LOG.empty()) {
        auto writer = logfile::Writer::open(c.AUTH_LOG, [](std::uint64_t dropped) {
            console::println("Warning: the auth log fell behind; " + std::to_string(dropped) + " lines were dropped");
        });
        if (writer)
            h->authLog.writer = std::move(*writer);
        else
            console::println("Warning: AUTH_LOG cannot be used, the auth log is off: " + writer.error());
    }
    h->sessionCookie = sessionCookieFor(c.OAUTH_REDIRECT_URL, c.SESSION_MAX_AGE, c.SESSION_COOKIE_DOMAIN);
    // A session the check remembers is one it used then: remembered no
    // longer than the idle time-out, it is asked for again before it can
    // have ended by it.
    const std::chrono::seconds idle(c.SESSION_IDLE_TIMEOUT);
    std::chrono::seconds remembered(c.SESSION_CACHE_SECONDS);
    if (idle.count() > 0) {
        remembered = std::min(remembered, idle);
        h->sessionUse = std::make_unique<SessionUse>(
            SessionUse::intervalFor(idle),
            [&h = *h](std::vector<TokenHash> batch) { return writeUse(h, std::move(batch)); });
    }
    h->sessions = std::make_unique<SessionCache>(remembered);
    h->sessionLookups = std::make_unique<net::PerLoop<Handler::SessionLookups>>([&h = *h] {
        return std::make_unique<Handler::SessionLookups>(
            Handler::kSessionLookupBatch, [&h](std::span<const TokenHash> hashes) { return lookUp(h, hashes); });
    });
    return h;
}

net::Task<Handler::Opened> Handler::database() const {
    if (auto db = DB.load()) co_return db;
    // Every callback and probe while the database is down asks; one
    // attempt a second goes to the server, with its console lines.
    co_return co_await reopening.run([this]() -> net::Task<Opened> {
        if (auto db = DB.load()) co_return db;
        auto opened = co_await configs::ConnectDB(Config);
        if (opened) {
            DB.store(*opened);
            co_await checkSchemaOnOpening(**opened);
        }
        co_return opened;
    });
}

net::Task<void> Handler::checkSchemaOnOpening(const orm::DB& db) const {
    schemaCheckedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    auto warnings = co_await checkSchema(db);
    // A check that failed is made again by readiness.
    if (!warnings) co_return;
    schemaComplete = warnings->empty();
    if (schemaWarned.exchange(true)) co_return;
    for (const std::string& line : *warnings) console::println(line);
}

void Handler::databaseFailed(DatabaseUse where, std::string_view detail) const {
    static constexpr std::string_view kWhere[] = {"/api/auth/session", "/api/auth/check", "/api/auth/logout", "a page"};
    const auto i = static_cast<std::size_t>(where);
    if (databaseFailures[i].allow())
        console::println("Database error at " + std::string(kWhere[i]) + ": " + escape::controls(detail));
}

}  // namespace handlers
