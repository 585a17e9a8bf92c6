#pragma once
// The context every HTTP operation works on.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "configs/initConfig.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "internal/handlers/sessionCache.hpp"
#include "internal/handlers/sessionCookie.hpp"
#include "internal/handlers/signInMetrics.hpp"
#include "internal/models/session.hpp"
#include "internal/models/student.hpp"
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
    mutable net::SingleFlight<std::expected<void, std::string>> readiness{std::chrono::seconds(1)};
    // What every sign-in redirect shares, built by NewHandler from Config:
    // sign-ins differ only in their state.
    struct SignInParts {
        std::string authCodeURL;  // the authorization address without a state
        oauth2::StateCookies stateCookies;
        std::string pagePolicy;  // the sign-in page's Content-Security-Policy
    } signIn;
    // The session cookie of this deployment, and the sessions this
    // instance validated lately.
    SessionCookie sessionCookie;
    std::unique_ptr<SessionCache> sessions;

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
    // Ends the browser's session at POST /auth/logout.
    net::Task<void> logout(const http::Request& r, http::Response& w) const;
    // Answers GET /auth/signin with a page whose button starts a sign-in.
    net::Task<void> signInPage(const http::Request& r, http::Response& w) const;
    // Answers GET /healthz with "ok" while the process serves.
    net::Task<void> health(const http::Request& r, http::Response& w) const;
    // Answers GET /readyz: "ok" when the database answers a trivial
    // statement within a second, 503 with the reason otherwise.
    net::Task<void> ready(const http::Request& r, http::Response& w) const;

private:
    // `register` is a keyword, hence the longer name.
    // returnTo: the page to send the browser back to; empty for the JSON
    // answer.
    net::Task<void> registerUser(http::Response& w, const http::Request& r, models::Student userInfo,
                                 std::string_view returnTo) const;
    net::Task<void> login(http::Response& w, const http::Request& r, models::Student userInfo,
                          std::string_view studentId, std::string_view returnTo) const;
    // Hands the browser a new session of the student, replacing the one it
    // came with; false after answering 500 when that failed.
    net::Task<bool> startSession(http::Response& w, const http::Request& r, std::string_view studentId) const;
    // The session named by the request's cookie.
    struct FoundSession {
        enum class Kind { NoCookie, NotLive, Live, Failed } kind = Kind::NoCookie;
        bool queried = false;  // whether a statement ran for it
        TokenHash hash{};
        models::Session session;
        std::string error;  // Failed: the database's text
    };
    net::Task<FoundSession> findLiveSession(std::optional<std::string_view> token) const;
    // The session token of the request's cookie, if it has one.
    std::optional<std::string_view> sessionToken(const http::Request& r) const;
    // The database handle, opened now if start-up could not.
    net::Task<Opened> database() const;
    // Prints readiness to the console when it changes.
    void reportReadiness(const std::expected<void, std::string>& ready) const;
    mutable std::mutex readinessShownMutex;
    mutable std::string readinessShown;  // the last reason printed; empty: ready
    // The database handle answering a trivial statement; the reason if not.
    net::Task<std::expected<void, std::string>> checkDatabase() const;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg);

}  // namespace handlers
