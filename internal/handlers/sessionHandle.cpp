// Sessions: the one a sign-in hands out, reading it back, the proxies'
// check, sign-out, and the sign-in and account page that protected
// applications send their visitors to.

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <ctime>

#include "escape/escape.hpp"
#include "http/cookie.hpp"
#include "http/form.hpp"
#include "http/mux.hpp"
#include "internal/handlers/browserRequest.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "oauth2/random.hpp"
#include "oauth2/state.hpp"
#include "orm/db.hpp"

namespace handlers {

namespace {

constexpr std::string_view kNotSignedIn = "Not signed in";
constexpr std::string_view kNoStore = "no-store";

// RFC 3339 in UTC, whole seconds: "2026-12-17T18:00:00Z".
std::string rfc3339(record::Time t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string sessionBody(const models::Session& s) {
    std::string out = "{\"id\": \"";
    out.append(escape::jsonContents(s.StudentID)).append("\", \"name\": \"").append(escape::jsonContents(s.Name));
    out.append("\", \"email\": \"").append(escape::jsonContents(s.Email)).append("\", \"picture\": \"");
    out.append(escape::jsonContents(s.Picture))
        .append("\", \"expires_at\": \"")
        .append(rfc3339(s.ExpiresAt))
        .append("\"}");
    return out;
}

CheckedSession checkedOf(const models::Session& s) {
    return {.user = headerSafe(s.StudentID), .email = headerSafe(s.Email), .expiresAt = s.ExpiresAt};
}

void answerChecked(http::Response& w, const CheckedSession& s) {
    w.status = 200;
    w.headers.set("X-Auth-Request-User", s.user);
    w.headers.set("X-Auth-Request-Email", s.email);
}

}  // namespace

std::optional<std::string_view> Handler::sessionToken(const http::Request& r) const {
    const auto cookies = r.headers.values("Cookie");
    return http::cookieValue(cookies, sessionCookie.name);
}

net::Task<std::expected<void, std::string>> Handler::startSession(http::Response& w, const http::Request& r,
                                                                  std::string_view studentId) const {
    auto token = oauth2::randomToken();
    if (!token) co_return std::unexpected(std::move(token.error()));
    // A new sign-in in this browser replaces its old session.
    std::optional<TokenHash> replaced;
    if (auto old = sessionToken(r); old && wellFormedToken(*old)) replaced = hashToken(*old);
    auto db = DB.load();
    auto created = co_await timed(signInMetrics.session,
                                  createSession(*db, hashToken(*token), studentId, replaced, Config.SESSION_MAX_AGE));
    if (!created) co_return std::unexpected(std::move(created.error().text));
    if (replaced) sessions->drop(*replaced);
    signInMetrics.sessionsCreated.inc();
    w.headers.add("Set-Cookie", sessionCookie.set(*token));
    co_return std::expected<void, std::string>{};
}

net::Task<Handler::FoundSession> Handler::findLiveSession(std::optional<std::string_view> token) const {
    FoundSession found;
    if (!token) co_return found;
    found.kind = FoundSession::Kind::NotLive;
    if (!wellFormedToken(*token)) co_return found;
    found.hash = hashToken(*token);
    auto db = co_await database();
    if (!db) {
        found.kind = FoundSession::Kind::Failed;
        found.error = db.error().text;
        co_return found;
    }
    found.queried = true;
    auto session = co_await findSession(**db, found.hash);
    if (session) {
        found.kind = FoundSession::Kind::Live;
        found.session = std::move(*session);
    } else if (!session.error().is(orm::ErrRecordNotFound)) {
        found.kind = FoundSession::Kind::Failed;
        found.error = std::move(session.error().text);
    }
    co_return found;
}

net::Task<void> Handler::session(const http::Request& r, http::Response& w) const {
    w.headers.set("Cache-Control", kNoStore);
    const FoundSession found = co_await findLiveSession(sessionToken(r));
    switch (found.kind) {
        case FoundSession::Kind::Live:
            w.headers.set("Content-Type", "application/json");
            w.status = 200;
            w.body = sessionBody(found.session);
            break;
        case FoundSession::Kind::NotLive:
            // The browser keeps no cookie that can no longer sign it in.
            w.headers.add("Set-Cookie", sessionCookie.expired());
            http::Error(w, kNotSignedIn, 401);
            break;
        case FoundSession::Kind::NoCookie:
            http::Error(w, kNotSignedIn, 401);
            break;
        case FoundSession::Kind::Failed:
            http::Error(w, "Database error: " + found.error, 500);
            break;
    }
}

net::Task<void> Handler::check(const http::Request& r, http::Response& w) const {
    w.headers.set("Cache-Control", kNoStore);
    const auto token = sessionToken(r);
    // The validation this check does for the cache: whatever becomes of
    // the check, it ends, and the checks waiting for it look again.
    struct Validation {
        SessionCache& cache;
        std::optional<TokenHash> hash;
        ~Validation() {
            if (hash) cache.drop(*hash);
        }
    } validation{*sessions, std::nullopt};
    if (token && wellFormedToken(*token)) {
        // A session validated lately is answered without a statement, and
        // so is one that another check is validating, once it has.
        const TokenHash hash = hashToken(*token);
        const net::Executor loop = co_await boost::asio::this_coro::executor;
        for (bool mayWait = true;; mayWait = false) {
            auto found =
                sessions->find(hash, SessionCache::Steady::now(), SessionCache::wallNow(), mayWait ? &loop : nullptr);
            if (found.session) {
                signInMetrics.count(CheckAnswer::LiveFromMemory);
                answerChecked(w, *found.session);
                co_return;
            }
            if (!found.validation) break;
            co_await found.validation->wait();
        }
        validation.hash = hash;
    }
    const FoundSession found = co_await findLiveSession(token);
    switch (found.kind) {
        case FoundSession::Kind::Live: {
            CheckedSession checked = checkedOf(found.session);
            answerChecked(w, checked);
            sessions->put(found.hash, std::move(checked), SessionCache::Steady::now());
            validation.hash.reset();
            signInMetrics.count(CheckAnswer::LiveFromDatabase);
            break;
        }
        case FoundSession::Kind::NotLive:
            signInMetrics.count(found.queried ? CheckAnswer::SignedOutFromDatabase : CheckAnswer::SignedOutFromMemory);
            http::Error(w, kNotSignedIn, 401);
            break;
        case FoundSession::Kind::NoCookie:
            signInMetrics.count(CheckAnswer::SignedOutFromMemory);
            http::Error(w, kNotSignedIn, 401);
            break;
        case FoundSession::Kind::Failed:
            http::Error(w, "Database error: " + found.error, 500);
            break;
    }
}

net::Task<void> Handler::logout(const http::Request& r, http::Response& w) const {
    if (crossSiteRefused(r, signIn.own, signIn.stateCookies.returnPages)) {
        http::Error(w, kCrossSiteRefused, 403);
        co_return;
    }
    const auto token = sessionToken(r);
    // The cookie goes whatever happens to the row.
    if (token) w.headers.add("Set-Cookie", sessionCookie.expired());
    if (token && wellFormedToken(*token)) {
        const TokenHash hash = hashToken(*token);
        sessions->drop(hash);
        auto db = co_await database();
        if (!db) {
            http::Error(w, "Database error: " + db.error().text, 500);
            co_return;
        }
        orm::Result ended;
        if (http::queryValue(r.rawQuery, "everywhere") == "1")
            ended = co_await endEverySession(**db, hash);
        else
            ended = co_await deleteSession(**db, hash);
        if (!ended) {
            http::Error(w, "Database error: " + ended.error().text, 500);
            co_return;
        }
    }
    signInMetrics.logouts.inc();
    // A browser asked to go on; a page it cannot go to sends it to the
    // one it would go to after signing in.
    if (const std::string asked = http::queryValue(r.rawQuery, "return_to"); !asked.empty()) {
        http::Redirect(r, w, signIn.stateCookies.returnPages.usable(asked) ? asked : Config.SIGNED_IN_URL, 303);
        co_return;
    }
    w.headers.set("Content-Type", "application/json");
    w.status = 200;
    w.body = R"({"message": "Logout successful"})";
}

net::Task<orm::Result> Handler::endEverySession(const orm::DB& db, const TokenHash& hash) const {
    auto session = co_await findSession(db, hash);
    if (!session) {
        // Not live: nobody to sign out elsewhere, but the row may be there.
        if (session.error().is(orm::ErrRecordNotFound)) co_return co_await deleteSession(db, hash);
        co_return std::unexpected(std::move(session.error()));
    }
    auto deleted = co_await deleteStudentSessions(db, session->StudentID);
    if (deleted) sessions->dropUser(headerSafe(session->StudentID));
    co_return deleted;
}

net::Task<void> Handler::signOutPage(const http::Request& r, http::Response& w) const {
    const std::string returnTo = returnToOf(r);
    // The form's answer leads on to returnTo, which the policy must let it.
    const std::string policy = returnTo.starts_with('/') || returnTo.empty()
                                   ? signIn.pagePolicy
                                   : pagePolicy(Config.GOOGLE_AUTH_URL, returnTo);
    answerPage(w, 200, signOutPageHtml(pageContext(returnTo)), policy);
    co_return;
}

net::Task<void> Handler::signInPage(const http::Request& r, http::Response& w) const {
    const std::string returnTo = returnToOf(r);
    if (const auto token = sessionToken(r)) {
        const FoundSession found = co_await findLiveSession(token);
        if (found.kind == FoundSession::Kind::Live) {
            answerPage(w, 200, accountPageHtml(pageContext(returnTo), found.session.Name, found.session.Email),
                       signIn.pagePolicy);
            co_return;
        }
    }
    // A sign-in from this page always has a page to return to, so the
    // browser meets pages on its way, never the API's JSON.
    answerPage(w, 200, signInPageHtml(pageContext(returnTo.empty() ? Config.SIGNED_IN_URL : returnTo)),
               signIn.pagePolicy);
}

PageContext Handler::pageContext(std::string_view returnTo) const {
    return {.institution = Config.INSTITUTION_NAME, .returnTo = returnTo};
}

std::string Handler::returnToOf(const http::Request& r) const {
    std::string returnTo = http::queryValue(r.rawQuery, "return_to");
    if (!signIn.stateCookies.returnPages.usable(returnTo)) returnTo.clear();
    return returnTo;
}

}  // namespace handlers
