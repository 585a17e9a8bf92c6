// Sessions after their sign-in: reading one back, the proxies' check, and
// sign-out.

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <ctime>

#include "escape/escape.hpp"
#include "http/form.hpp"
#include "http/mux.hpp"
#include "internal/handlers/browserRequest.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "oauth2/state.hpp"
#include "orm/db.hpp"

namespace handlers {

namespace {

constexpr std::string_view kNotSignedIn = "Not signed in";
// Set on the answers of session and check, so that no stored copy outlives a sign-out.
constexpr std::string_view kNoStore = "no-store";
// The public answer of a failed database: its detail is for the console.
constexpr std::string_view kDatabaseError = "Database error";

// RFC 3339 in UTC, whole seconds: "2026-12-17T18:00:00Z".
std::string rfc3339(record::Time t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // Six ints of at most 11 characters, six separators and the terminator make 73 bytes, so no
    // value of the fields is cut off.
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The quotes are written here and jsonContents supplies only what goes between them, so a field
// added without it could break the JSON. The time needs no escaping, being made of digits and
// fixed separators.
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

// An answer used the session: with an idle time-out, that is written.
void used(const Handler& h, const TokenHash& hash, const net::Executor& loop) {
    if (h.sessionUse) h.sessionUse->used(hash, loop);
}

void answerChecked(http::Response& w, const CheckedSession& s) {
    w.status = 200;
    w.headers.set("X-Auth-Request-User", s.user);
    w.headers.set("X-Auth-Request-Email", s.email);
}

}  // namespace

// Asks through the lookups that belong to the loop this coroutine runs on. A missing row is an
// ordinary outcome and leaves the result as a default FoundSession; any other error becomes
// Failed, so that callers can tell a signed-out browser from a database that did not answer.
net::Task<Handler::FoundSession> Handler::findLiveSession(const TokenHash& hash) const {
    FoundSession found;
    const net::Executor loop = co_await boost::asio::this_coro::executor;
    SessionOrError session = co_await sessionLookups->on(loop).get(hash);
    if (session) {
        found.kind = FoundSession::Kind::Live;
        found.session = std::move(*session);
    } else if (!session.error().is(orm::ErrRecordNotFound)) {
        found.kind = FoundSession::Kind::Failed;
        found.error = std::move(session.error().text);
    }
    co_return found;
}

net::Task<Handler::FoundSession> Handler::findLiveSession(const CookieToken& token) const {
    if (!token.hash) co_return FoundSession{};
    co_return co_await findLiveSession(*token.hash);
}

// Reads the session through findLiveSession every time and never from the cache, since the cache
// holds only the user, the email and the expiry, while this answer also shows the name and
// picture.
net::Task<void> Handler::session(const http::Request& r, http::Response& w) const {
    w.headers.set("Cache-Control", kNoStore);
    const CookieToken token = sessionCookie.tokenOf(r);
    const auto signedOut = [&] {
        // The browser keeps no cookie that can no longer sign it in.
        if (token.present) w.headers.add("Set-Cookie", sessionCookie.expired());
        http::Error(w, kNotSignedIn, 401);
    };
    // No hash means either no cookie or a malformed token. Both get 401 without a statement, but
    // only a cookie that came is expired.
    if (!token.hash) {
        signedOut();
        co_return;
    }
    const FoundSession found = co_await findLiveSession(*token.hash);
    switch (found.kind) {
        case FoundSession::Kind::Live:
            used(*this, *token.hash, co_await boost::asio::this_coro::executor);
            w.headers.set("Content-Type", "application/json");
            w.status = 200;
            w.body = sessionBody(found.session);
            break;
        case FoundSession::Kind::NotLive:
            signedOut();
            break;
        // The cookie is left alone here: a failed lookup does not show that the session has ended.
        case FoundSession::Kind::Failed:
            databaseFailed(DatabaseUse::Session, found.error);
            http::Error(w, kDatabaseError, 500);
            break;
    }
}

// Tries the cache first and turns to the database only when find gives neither a session nor
// something to wait for. From then on this check owns the validation, and other checks may be
// waiting for its put or drop. Unlike session, it leaves the cookie as it is on a 401.
net::Task<void> Handler::check(const http::Request& r, http::Response& w) const {
    w.headers.set("Cache-Control", kNoStore);
    const CookieToken token = sessionCookie.tokenOf(r);
    if (!token.hash) {
        signInMetrics.count(CheckAnswer::SignedOutFromMemory);
        http::Error(w, kNotSignedIn, 401);
        co_return;
    }
    const TokenHash& hash = *token.hash;
    const net::Executor loop = co_await boost::asio::this_coro::executor;
    // A session validated lately is answered without a statement, and so
    // is one that another check is validating, once it has.
    for (bool mayWait = true;; mayWait = false) {
        // Both clocks are read again on each pass, as time has gone by in a wait. A check waits at
        // most once: the second pass names no loop, so find either answers or leaves the
        // validation to this check.
        auto found =
            sessions->find(hash, SessionCache::Steady::now(), SessionCache::wallNow(), mayWait ? &loop : nullptr);
        if (found.session) {
            signInMetrics.count(CheckAnswer::LiveFromMemory);
            used(*this, hash, loop);
            answerChecked(w, *found.session);
            co_return;
        }
        if (!found.validation) break;
        co_await found.validation->wait();
    }
    // The validation this check does for the cache: whatever becomes of
    // the check, it ends, and the checks waiting for it look again.
    struct Validation {
        SessionCache& cache;
        std::optional<TokenHash> hash;
        // Runs on every way out, including an exception or the coroutine being destroyed while it
        // is suspended in the lookup. Without it the waiting checks would stay asleep until
        // something else put or removed the entry.
        ~Validation() {
            if (hash) cache.drop(*hash);
        }
    } validation{*sessions, hash};
    const FoundSession found = co_await findLiveSession(hash);
    switch (found.kind) {
        case FoundSession::Kind::Live: {
            CheckedSession checked = checkedOf(found.session);
            // The answer is written before the session is moved into the cache, because checked
            // holds nothing usable afterwards.
            answerChecked(w, checked);
            sessions->put(hash, std::move(checked), SessionCache::Steady::now());
            // The destructor would otherwise drop the entry that was just stored.
            validation.hash.reset();
            used(*this, hash, loop);
            signInMetrics.count(CheckAnswer::LiveFromDatabase);
            break;
        }
        case FoundSession::Kind::NotLive:
            signInMetrics.count(CheckAnswer::SignedOutFromDatabase);
            http::Error(w, kNotSignedIn, 401);
            break;
        case FoundSession::Kind::Failed:
            databaseFailed(DatabaseUse::Check, found.error);
            http::Error(w, kDatabaseError, 500);
            break;
    }
}

net::Task<void> Handler::logout(const http::Request& r, http::Response& w) const {
    const bool everywhere = http::queryValue(r.rawQuery, "everywhere") == "1";
    const std::string_view event = everywhere ? "signout_everywhere" : "signout";
    // Refused before the cookie, the cache or the database is touched, so a cross-site request
    // signs nobody out.
    if (crossSiteRefused(r, signIn.own, signIn.stateCookies.returnPages)) {
        http::Error(w, kCrossSiteRefused, 403);
        authLog.record(r, {.event = event, .outcome = "refused", .status = 403, .reason = "cross_site"});
        co_return;
    }
    const CookieToken token = sessionCookie.tokenOf(r);
    // The cookie goes whatever happens to the row.
    if (token.present) w.headers.add("Set-Cookie", sessionCookie.expired());
    models::Session gone;  // whose session ended, for the log
    if (token.hash) {
        const TokenHash& hash = *token.hash;
        sessions->drop(hash);
        // Only a starting value: each of the three branches below replaces it.
        std::expected<models::Session, orm::Error> ended = std::unexpected(orm::Error{});
        if (auto db = co_await database(); !db)
            ended = std::unexpected(std::move(db.error()));
        else if (everywhere)
            ended = co_await endEverySession(**db, hash);
        else
            ended = co_await deleteSession(**db, hash);
        // A row that is already gone counts as signed out, so repeating a logout succeeds. The log
        // entry then has an empty student and email.
        if (!ended && !ended.error().is(orm::ErrRecordNotFound)) {
            databaseFailed(DatabaseUse::Logout, ended.error().text);
            http::Error(w, kDatabaseError, 500);
            authLog.record(r, {.event = event, .outcome = "failed", .status = 500, .reason = "database"});
            co_return;
        }
        if (ended) gone = std::move(*ended);
    }
    // Also reached by a request without a usable token; refused and failed logouts have returned
    // before this.
    signInMetrics.logouts.inc();
    // A browser asked to go on; a page it cannot go to sends it to the
    // one it would go to after signing in.
    if (const std::string asked = http::queryValue(r.rawQuery, "return_to"); !asked.empty()) {
        // 303 makes the browser fetch the next page with GET, whatever method the logout used.
        http::Redirect(r, w, signIn.stateCookies.returnPages.usable(asked) ? asked : Config.SIGNED_IN_URL, 303);
    } else {
        w.headers.set("Content-Type", "application/json");
        w.status = 200;
        w.body = R"({"message": "Logout successful"})";
    }
    // The status is read from the answer, so the log shows what the branch above set.
    authLog.record(
        r, {.event = event, .outcome = "ok", .status = w.status, .studentId = gone.StudentID, .email = gone.Email});
}

net::Task<std::expected<models::Session, orm::Error>> Handler::endEverySession(const orm::DB& db,
                                                                               const TokenHash& hash) const {
    // The request brings only a token hash, so the student is learned from the session. The idle
    // time-out applies here too: a session past it cannot end the student's others, and only its
    // own row is deleted.
    auto session = co_await findSession(db, hash, Config.SESSION_IDLE_TIMEOUT);
    if (!session) {
        // Not live: nobody to sign out elsewhere, but the row may be there.
        if (session.error().is(orm::ErrRecordNotFound)) co_return co_await deleteSession(db, hash);
        co_return std::unexpected(std::move(session.error()));
    }
    if (auto deleted = co_await deleteStudentSessions(db, session->StudentID); !deleted)
        co_return std::unexpected(std::move(deleted.error()));
    // The cache keeps the user in its encoded form, so the id must be encoded the same way to
    // match: "a b" is held as "a%20b". This follows the delete, so that a lookup started after it
    // no longer finds the deleted rows; when the delete fails, the student's other entries stay.
    sessions->dropUser(headerSafe(session->StudentID));
    co_return std::move(*session);
}

}  // namespace handlers
