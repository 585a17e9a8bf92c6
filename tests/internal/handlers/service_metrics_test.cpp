#include "internal/handlers/serviceMetrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Answers count by the route the router recorded, in the order of the
// routes; an answer of no route, or of one the counts were not given, is
// "other", and so is a status outside the table.
TEST(RequestCounts, ByTheRecordedRouteAndStatus) {
    handlers::RequestCounts counts({"/healthz", "/api/auth/check"});
    counts.count("/api/auth/check", 200);
    counts.count("/api/auth/check", 200);
    counts.count("/api/auth/check", 401);
    counts.count("/healthz", 200);
    counts.count("", 404);
    counts.count("/api/auth/unknown", 301);
    counts.count("/healthz", 418);
    metrics::Exposition out;
    counts.write(out);
    EXPECT_EQ(out.text(),
              "# HELP signin_http_requests_total Answers on the public port, by route and status.\n"
              "# TYPE signin_http_requests_total counter\n"
              "signin_http_requests_total{route=\"/healthz\",status=\"200\"} 1\n"
              "signin_http_requests_total{route=\"/healthz\",status=\"other\"} 1\n"
              "signin_http_requests_total{route=\"/api/auth/check\",status=\"200\"} 2\n"
              "signin_http_requests_total{route=\"/api/auth/check\",status=\"401\"} 1\n"
              "signin_http_requests_total{route=\"other\",status=\"301\"} 1\n"
              "signin_http_requests_total{route=\"other\",status=\"404\"} 1\n");
}

}  // namespace
