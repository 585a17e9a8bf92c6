#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "internal/handlers/initHandler.hpp"
#include "internal/router/indexRoutes.hpp"

namespace {

// Every route of the service is one its answers may record, under the
// path clients and the request metrics name it by.
TEST(RegisterRoutes, EveryRouteUnderItsPublicPath) {
    configs::Config cfg;
    cfg.OAUTH_REDIRECT_URL = "http://localhost:8080/api/auth/google/callback";
    const auto mux = router::RegisterRoutes(handlers::NewHandler(nullptr, cfg));
    EXPECT_EQ(mux->routes(),
              (std::vector<std::string_view>{"/healthz", "/readyz", "/api/auth/OAuth", "/api/auth/google/callback",
                                             "/api/auth/profile", "/api/auth/session", "/api/auth/check",
                                             "/api/auth/logout", "/api/auth/signin"}));
}

}  // namespace
