#include "internal/router/authRoutes.hpp"

namespace router {

void registerAuthRoutes(std::shared_ptr<const handlers::Handler> h, http::ServeMux& router) {
    router.handle("POST /auth/OAuth",
                  [h](const http::Request& r, http::Response& w) { return h->HandleGoogleLogin(r, w); });
    router.handle("GET /auth/google/callback",
                  [h](const http::Request& r, http::Response& w) { return h->GoogleCallBack(r, w); });
    router.handle("GET /auth/profile", [h](const http::Request& r, http::Response& w) { return h->Profile(r, w); });
}

}  // namespace router
