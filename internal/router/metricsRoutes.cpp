/*
 * Builds a mux with the one route GET /metrics, whose handler shares ownership of the sources and
 * so keeps them alive with the route.
 */
#include "internal/router/metricsRoutes.hpp"

namespace router {

std::shared_ptr<const http::ServeMux> registerMetricsRoutes(handlers::MetricsSources sources) {
    auto mux = std::make_shared<http::ServeMux>();
    auto from = std::make_shared<const handlers::MetricsSources>(std::move(sources));
    mux->handle("GET /metrics",
                [from](const http::Request&, http::Response& w) { return handlers::serveMetrics(from, w); });
    return mux;
}

}  // namespace router
