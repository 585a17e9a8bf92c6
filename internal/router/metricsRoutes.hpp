#pragma once
// The route table of the metrics port.

#include <memory>

#include "http/mux.hpp"
#include "internal/handlers/serviceMetrics.hpp"

namespace router {

// The metrics port's router: GET /metrics in the Prometheus text format.
std::shared_ptr<const http::ServeMux> registerMetricsRoutes(handlers::MetricsSources sources);

}  // namespace router
