#pragma once
// What the metrics port reports beside the sign-in metrics: the public
// port's answers by route and status, its connections and request
// memory, readiness, the auth log's drops and the database pool's figures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/mux.hpp"
#include "internal/handlers/initHandler.hpp"
#include "metrics/metrics.hpp"
#include "net/task.hpp"

namespace handlers {

// Answers by route and status. The route is the one the router recorded
// on the answer, whatever the answer; "other" for an answer of none.
class RequestCounts {
public:
    // The statuses the service answers with; any other counts as "other".
    static constexpr std::array<int, 21> kStatuses = {100, 200, 201, 204, 301, 302, 303, 304, 307, 308, 400,
                                                      401, 403, 404, 405, 413, 431, 500, 501, 502, 503};

    // routes: every route an answer may record (http::ServeMux::routes).
    explicit RequestCounts(const std::vector<std::string_view>& routes);

    void count(std::string_view route, int status) noexcept;
    void write(metrics::Exposition& out) const;

private:
    static constexpr std::size_t kStatusColumns = kStatuses.size() + 1;
    std::vector<std::string> routes_;
    // A row of each route, and one more for "other".
    std::unique_ptr<metrics::Counters<kStatusColumns>[]> rows_;
};

// Counts every answer of the public port.
http::AnswerHook countAnswers(std::shared_ptr<RequestCounts> counts);

// What the metrics port reports on.
struct MetricsSources {
    std::shared_ptr<const RequestCounts> requests;
    std::shared_ptr<const Handler> handler;
    std::function<std::size_t()> openConnections;  // of the public port
    std::function<std::size_t()> bufferedBytes;    // of its buffer budget
    std::function<std::uint64_t()> shedConnections;
};

// Answers GET /metrics in the Prometheus text format.
net::Task<void> serveMetrics(std::shared_ptr<const MetricsSources> sources, http::Response& w);

}  // namespace handlers
