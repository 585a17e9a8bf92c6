#include <string_view>

#include "internal/handlers/initHandler.hpp"

namespace handlers {

namespace {
constexpr std::string_view kProfileBody = R"({"message": "Profile endpoint", "status": "OK"})";
}  // namespace

http::Task<void> Handler::Profile(const http::Request&, http::Response& w) const {
    w.headers.set("Content-Type", "application/json");
    w.status = 200;
    w.body.assign(kProfileBody);
    co_return;
}

http::Task<void> Handler::HandleGoogleLogin(const http::Request&, http::Response& w) const {
    http::Error(w, "Not Implemented", 501);
    co_return;
}

http::Task<void> Handler::GoogleCallBack(const http::Request&, http::Response& w) const {
    http::Error(w, "Not Implemented", 501);
    co_return;
}

}  // namespace handlers
