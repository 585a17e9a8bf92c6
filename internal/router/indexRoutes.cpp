#include "internal/router/indexRoutes.hpp"

#include "internal/router/authRoutes.hpp"

namespace router {

std::shared_ptr<const http::ServeMux> RegisterRoutes(const std::shared_ptr<const handlers::Handler>& h) {
    auto mainRouter = std::make_shared<http::ServeMux>();
    auto authRouter = std::make_shared<http::ServeMux>("/api");
    // Outside "/api/", so the sign-in routes and their answers stay as they are.
    mainRouter->handle("GET /healthz", [h](const http::Request& r, http::Response& w) { return h->health(r, w); });
    mainRouter->handle("GET /readyz", [h](const http::Request& r, http::Response& w) { return h->ready(r, w); });
    mainRouter->mount(authRouter);
    registerAuthRoutes(h, *authRouter);
    return mainRouter;
}

}  // namespace router
