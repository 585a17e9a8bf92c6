#pragma once
// Counting the public port's answers, and the metrics port that reads the
// counts out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "http/mux.hpp"
#include "http/server.hpp"
#include "internal/handlers/initHandler.hpp"
#include "metrics/metrics.hpp"

namespace router {

// Answers by route and status. The route is the request's path when it is
// one of the service's routes, whatever the answer; "other" otherwise.
class RequestCounts {
public:
    static constexpr std::array<std::string_view, 9> kRoutes = {
        "/healthz",          "/readyz",         "/api/auth/OAuth",  "/api/auth/google/callback", "/api/auth/profile",
        "/api/auth/session", "/api/auth/check", "/api/auth/logout", "/api/auth/signin"};
    // The statuses the service answers with; any other counts as "other".
    static constexpr std::array<int, 21> kStatuses = {100, 200, 201, 204, 301, 302, 303, 304, 307, 308, 400,
                                                      401, 403, 404, 405, 413, 431, 500, 501, 502, 503};

    void count(std::string_view path, int status) noexcept;
    void write(metrics::Exposition& out) const;

private:
    static constexpr std::size_t kStatusColumns = kStatuses.size() + 1;
    metrics::Counters<(kRoutes.size() + 1) * kStatusColumns> counts_;
};

// Counts every answer of the public port.
http::AnswerHook countAnswers(std::shared_ptr<RequestCounts> counts);

// What the metrics port reports on.
struct MetricsSources {
    std::shared_ptr<const RequestCounts> requests;
    std::shared_ptr<const handlers::Handler> handler;
    std::function<std::size_t()> openConnections;  // of the public port
    std::function<std::size_t()> bufferedBytes;    // of its buffer budget
    std::function<std::uint64_t()> shedConnections;
};

// The metrics port's router: GET /metrics in the Prometheus text format.
std::shared_ptr<const http::ServeMux> registerMetricsRoutes(MetricsSources sources);

}  // namespace router
