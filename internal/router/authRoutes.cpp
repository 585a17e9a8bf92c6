/*
 * Maps the method and path of each authentication route to an operation of the shared handler.
 */
#include "internal/router/authRoutes.hpp"

namespace router {

void registerAuthRoutes(const std::shared_ptr<const handlers::Handler>& h, http::ServeMux& router) {
    // Each lambda holds its own copy of the shared_ptr, so the handler lives as long as any of
    // them does; capturing h by reference would dangle once this function's caller lets go.
    router.handle("POST /auth/OAuth",
                  [h](const http::Request& r, http::Response& w) { return h->HandleGoogleLogin(r, w); });
    router.handle("GET /auth/google/callback",
                  [h](const http::Request& r, http::Response& w) { return h->GoogleCallBack(r, w); });
    router.handle("GET /auth/profile", [h](const http::Request& r, http::Response& w) { return h->Profile(r, w); });
    router.handle("GET /auth/session", [h](const http::Request& r, http::Response& w) { return h->session(r, w); });
    router.handle("GET /auth/check", [h](const http::Request& r, http::Response& w) { return h->check(r, w); });
    // The path is shared by two routes: POST runs logout, while GET runs signOutPage.
    router.handle("POST /auth/logout", [h](const http::Request& r, http::Response& w) { return h->logout(r, w); });
    router.handle("GET /auth/logout", [h](const http::Request& r, http::Response& w) { return h->signOutPage(r, w); });
    router.handle("GET /auth/signin", [h](const http::Request& r, http::Response& w) { return h->signInPage(r, w); });
}

}  // namespace router
