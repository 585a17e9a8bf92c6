#pragma once
// The context every HTTP operation works on.

#include <memory>

#include "configs/initConfig.hpp"
#include "http/message.hpp"

namespace orm {
class DB;
}

namespace handlers {

struct Handler {
    // The database handle; empty when start-up could not open it.
    std::shared_ptr<orm::DB> DB;
    configs::Config Config;

    // Answers GET /auth/profile with a fixed document.
    http::Task<void> Profile(const http::Request& r, http::Response& w) const;
    // Answers POST /auth/OAuth with a redirect to Google's sign-in.
    http::Task<void> HandleGoogleLogin(const http::Request& r, http::Response& w) const;
    // Finishes a sign-in at GET /auth/google/callback.
    http::Task<void> GoogleCallBack(const http::Request& r, http::Response& w) const;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<orm::DB> db, configs::Config cfg);

}  // namespace handlers
