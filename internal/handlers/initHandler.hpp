#pragma once
// The context every HTTP operation works on.

#include <atomic>
#include <memory>

#include "configs/initConfig.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "internal/handlers/signInMetrics.hpp"
#include "internal/models/student.hpp"
#include "oauth2/config.hpp"

namespace orm {
class DB;
struct Error;
}  // namespace orm

namespace handlers {

struct Handler {
    explicit Handler(http::ClientLimits google) : Google(google) {}

    // The database handle; empty while the database could not be opened.
    // A callback that finds it empty opens it and keeps it for everyone.
    mutable std::atomic<std::shared_ptr<orm::DB>> DB;
    configs::Config Config;
    // Connections to Google's endpoints, kept warm between sign-ins.
    http::Client Google;
    // Counted by the operations, read by the metrics port.
    mutable SignInMetrics Metrics;
    // Set when the process is told to stop; readiness fails from then on.
    std::atomic<bool> ShuttingDown{false};
    // What every sign-in redirect shares, built by NewHandler from Config:
    // sign-ins differ only in their state.
    struct SignInParts {
        std::string authCodeURL;       // the authorization address without a state
        std::string cookieAttributes;  // the state cookie after its value
    } SignIn;

    // The OAuth client settings, built from Config for each request.
    oauth2::Config getGoogleOauthConfig() const;

    // Answers GET /auth/profile with a fixed document.
    http::Task<void> Profile(const http::Request& r, http::Response& w) const;
    // Answers POST /auth/OAuth with a redirect to Google's sign-in.
    http::Task<void> HandleGoogleLogin(const http::Request& r, http::Response& w) const;
    // Finishes a sign-in at GET /auth/google/callback.
    http::Task<void> GoogleCallBack(const http::Request& r, http::Response& w) const;
    // Answers GET /healthz with "ok" while the process serves.
    http::Task<void> Health(const http::Request& r, http::Response& w) const;
    // Answers GET /readyz: "ok" when the database answers a trivial
    // statement within a second, 503 with the reason otherwise.
    http::Task<void> Ready(const http::Request& r, http::Response& w) const;

private:
    // `register` is a keyword, hence the longer name.
    http::Task<void> registerUser(http::Response& w, const http::Request& r, models::Student userInfo) const;
    http::Task<void> login(http::Response& w, const http::Request& r, models::Student userInfo) const;
    // The database handle, opened now if start-up could not.
    http::Task<std::expected<std::shared_ptr<orm::DB>, orm::Error>> database() const;
    // The database handle answering a trivial statement; the reason if not.
    http::Task<std::expected<void, std::string>> checkDatabase() const;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg);

}  // namespace handlers
