#pragma once
// The context every HTTP operation works on.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "configs/initConfig.hpp"
#include "console/console.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "http/origin.hpp"
#include "internal/handlers/authLog.hpp"
#include "internal/handlers/callbackRules.hpp"
#include "internal/handlers/pages.hpp"
#include "internal/handlers/sessionCache.hpp"
#include "internal/handlers/sessionCookie.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "internal/handlers/sessionUse.hpp"
#include "internal/handlers/signInMetrics.hpp"
#include "internal/models/session.hpp"
#include "internal/models/student.hpp"
#include "net/batcher.hpp"
#include "net/per_loop.hpp"
#include "net/single_flight.hpp"
#include "net/task.hpp"
#include "oauth2/config.hpp"
#include "oauth2/state.hpp"
#include "orm/error.hpp"

namespace orm {
class DB;
}  // namespace orm

namespace handlers {

struct Handler {
    explicit Handler(http::ClientLimits limits) : googleClient(limits) {}

    // The database handle; empty while the database could not be opened.
    // A callback that finds it empty opens it and keeps it for everyone.
    mutable std::atomic<std::shared_ptr<orm::DB>> DB;
    configs::Config Config;
    // Connections to Google's endpoints, kept warm between sign-ins.
    http::Client googleClient;
    // Counted by the operations, read by the metrics port.
    mutable SignInMetrics signInMetrics;
    // Set when the process is told to stop; readiness fails from then on.
    std::atomic<bool> shuttingDown{false};
    // Opening a database that was down, and readiness: each at most one
    // attempt in flight and one a second, whatever the number of callers,
    // which share its result. Start-up's opening counts as an attempt.
    using Opened = std::expected<std::shared_ptr<orm::DB>, orm::Error>;
    mutable net::SingleFlight<Opened> reopening{std::chrono::seconds(1)};
    // The database handle, opened now if start-up could not: how every
    // operation reaches DB.
    net::Task<Opened> database() const;
    mutable net::SingleFlight<std::expected<void, std::string>> readiness{std::chrono::seconds(1)};
    // What every sign-in redirect shares, built by NewHandler from Config:
    // sign-ins differ only in their state.
    struct SignInParts {
        oauth2::Config google;    // getGoogleOauthConfig's, which every callback uses
        std::string authCodeURL;  // the authorization address without a state
        // The same for a browser's sign-in: with the hint of the
        // institution's domain, and with the choice of account offered.
        std::string browserAuthCodeURL, selectAccountURL;
        oauth2::StateCookies stateCookies;  // with the pages return_to may name
        std::string pagePolicy;             // the pages' Content-Security-Policy
        http::Origin own;                   // of OAUTH_REDIRECT_URL: this service as browsers see it
        std::string domains;                // those allowed, for the pages: "qel.edu, staff.qel.edu"
    } signIn;
    // Every end of a sign-in, every sign-out: why a student could not sign
    // in, for the operators.
    AuthLog authLog;
    // The session cookie of this deployment, and the sessions this
    // instance validated lately.
    SessionCookie sessionCookie;
    std::unique_ptr<SessionCache> sessions;
    // With an idle time-out, the use of sessions, written for it; none
    // without.
    std::unique_ptr<SessionUse> sessionUse;
    // The lookups of sessions in the database, each loop's concurrent ones
    // sent together, at most kSessionLookupBatch in one statement.
    static constexpr std::size_t kSessionLookupBatch = 256;
    using SessionLookups = net::Batcher<TokenHash, SessionOrError>;
    std::unique_ptr<net::PerLoop<SessionLookups>> sessionLookups;

    // Whether the database holds every table and column the statements
    // use: checked once it is open, with a warning for each that lacks;
    // while something lacks, readiness fails and checks again, at most
    // every 10 seconds.
    net::Task<void> checkSchemaOnOpening(const orm::DB& db) const;
    mutable std::atomic<bool> schemaComplete{false};
    mutable std::atomic<bool> schemaWarned{false};
    mutable std::atomic<std::chrono::steady_clock::rep> schemaCheckedAt{0};

    // The OAuth client settings, built from Config for each request.
    oauth2::Config getGoogleOauthConfig() const;

    // Answers GET /auth/profile with a fixed document.
    net::Task<void> Profile(const http::Request& r, http::Response& w) const;
    // Answers POST /auth/OAuth with a redirect to Google's sign-in.
    net::Task<void> HandleGoogleLogin(const http::Request& r, http::Response& w) const;
    // Finishes a sign-in at GET /auth/google/callback.
    net::Task<void> GoogleCallBack(const http::Request& r, http::Response& w) const;
    // Answers GET /auth/session with the signed-in student, or 401.
    net::Task<void> session(const http::Request& r, http::Response& w) const;
    // Answers GET /auth/check, a reverse proxy's sub-request: 200 with the
    // student in headers, or 401.
    net::Task<void> check(const http::Request& r, http::Response& w) const;
    // Ends the browser's session at POST /auth/logout, or every session of
    // its student with everywhere=1.
    net::Task<void> logout(const http::Request& r, http::Response& w) const;
    // Answers GET /auth/logout with a page whose buttons sign out.
    net::Task<void> signOutPage(const http::Request& r, http::Response& w) const;
    // Answers GET /auth/signin with a page whose button starts a sign-in,
    // or, to a signed-in browser, with its account page.
    net::Task<void> signInPage(const http::Request& r, http::Response& w) const;
    // Whether the last readiness check found the service ready (and it is
    // not shutting down); ready before any check.
    bool lastReady() const;
    // Answers GET /healthz with "ok" while the process serves.
    net::Task<void> health(const http::Request& r, http::Response& w) const;
    // Answers GET /readyz: "ok" when the database answers a trivial
    // statement within a second, 503 with the reason otherwise.
    net::Task<void> ready(const http::Request& r, http::Response& w) const;

private:
    // A callback's road: a browser's, which has a page to return to and
    // meets pages, or an API caller's, which gets plain text and JSON.
    struct Road {
        std::string returnTo;   // empty: the API's
        std::string address;    // the address that signed in, once known
        std::string studentId;  // Google's id of the account, once known
    };
    // Answers a refused callback on its road, counts it and logs it, as
    // the refusal's rule has it.
    void refuse(const http::Request& r, http::Response& w, const Road& road, const Refused& refused) const;
    // A callback whose state does not check out: on a browser's road, a
    // browser that is signed in already goes on.
    net::Task<void> refuseState(const http::Request& r, http::Response& w) const;
    // A session the sign-in may store: its token, and what storing it
    // takes, replacing the one the browser came with.
    struct PendingSession {
        std::string token;
        NewSession stored;
    };
    using Pending = std::expected<PendingSession, std::string>;
    Pending pendingSession(const http::Request& r) const;
    // A session's token, or the error's text when it could not be stored.
    using Started = std::expected<std::string, std::string>;
    // A student's statement with a new session of the student sent along
    // in the same round trip. The session is settled when that round trip
    // stored it or failed to; otherwise (no token, or no live row of the
    // account) startSession makes one.
    struct WithSession {
        orm::Result student;
        std::optional<Started> session;
    };
    // The lookup of the admitted student's address into stored.
    net::Task<WithSession> lookUpStartingSession(const orm::DB& db, Pending& pending, const models::Student& student,
                                                 models::Student& stored) const;
    // The insert of the new student.
    net::Task<WithSession> registerStartingSession(const orm::DB& db, Pending& pending, models::Student& student) const;
    // The session of pending as the round trip left it: stored, forgetting
    // the one it replaced here.
    std::optional<Started> settled(Pending& pending, const std::expected<bool, orm::Error>& stored) const;
    // A new session of the student, replacing the one the browser came
    // with: pending's, which no statement stored.
    net::Task<Started> startSession(const orm::DB& db, const http::Request& r, Pending& pending,
                                    std::string_view studentId) const;
    // Answers a callback that registered or logged in the student and
    // started the session of token, counts it and logs it.
    void signedIn(const http::Request& r, http::Response& w, const Road& road, Step step,
                  const models::Student& student, std::string_view token) const;
    // Deletes every session of the student of hash, and forgets them here;
    // the student, or ErrRecordNotFound when hash named no live session
    // (whose row, if any, is deleted).
    net::Task<std::expected<models::Session, orm::Error>> endEverySession(const orm::DB& db,
                                                                          const TokenHash& hash) const;
    // A failure of the database on a route other than the callback, whose
    // answer says only "Database error": the detail goes to the console,
    // at most once a second for each route.
    enum class DatabaseUse : std::size_t { Session, Check, Logout, Page, Count };
    void databaseFailed(DatabaseUse where, std::string_view detail) const;
    mutable std::array<console::Throttle, static_cast<std::size_t>(DatabaseUse::Count)> databaseFailures{
        console::Throttle(std::chrono::seconds(1)), console::Throttle(std::chrono::seconds(1)),
        console::Throttle(std::chrono::seconds(1)), console::Throttle(std::chrono::seconds(1))};
    // The pages' context for a page to return to.
    PageContext pageContext(std::string_view returnTo) const;
    // The usable return_to of the request's query; empty when it has none.
    std::string returnToOf(const http::Request& r) const;
    // The live session of a token's hash, or of the request's cookie
    // token (none when it is absent or malformed).
    struct FoundSession {
        enum class Kind { NotLive, Live, Failed } kind = Kind::NotLive;
        models::Session session;
        std::string error;  // Failed: the database's text
    };
    net::Task<FoundSession> findLiveSession(const TokenHash& hash) const;
    net::Task<FoundSession> findLiveSession(const CookieToken& token) const;
    // Prints readiness to the console when it changes.
    void reportReadiness(const std::expected<void, std::string>& ready) const;
    mutable std::mutex readinessShownMutex;
    mutable std::string readinessShown;  // the last reason printed; empty: ready
    // The database handle answering a trivial statement; the reason if not.
    net::Task<std::expected<void, std::string>> checkDatabase() const;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg);

}  // namespace handlers
