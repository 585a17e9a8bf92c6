#include "internal/router/metricsRoutes.hpp"

#include <string>

#include "orm/db.hpp"

namespace router {

namespace {

http::Task<void> serveCounted(std::shared_ptr<const http::ServeMux> mainRouter, std::shared_ptr<RequestCounts> counts,
                        const http::Request& r, http::Response& w) {
    co_await mainRouter->serve(r, w);
    counts->count(r.path, w.status);
}

http::Task<void> serveMetrics(std::shared_ptr<const MetricsSources> sources, http::Response& w) {
    const MetricsSources& from = *sources;
    metrics::Exposition out;
    from.requests->write(out);
    out.family("signin_http_open_connections", "gauge", "Client connections open on the public port.");
    out.sample("signin_http_open_connections", {}, from.openConnections());
    from.handler->Metrics.write(out);
    orm::PoolStats pool;
    if (auto db = from.handler->DB.load()) pool = db->Stats();
    out.family("signin_db_pool_connections", "gauge", "Database connections of the pool, open (idle or in use) and idle.");
    out.sample("signin_db_pool_connections", {{"state", "open"}}, pool.open);
    out.sample("signin_db_pool_connections", {{"state", "idle"}}, pool.idle);
    w.headers.set("Content-Type", metrics::Exposition::kContentType);
    w.body = out.text();
    co_return;
}

}  // namespace

void RequestCounts::count(std::string_view path, int status) noexcept {
    if (status < kFirstStatus || status > kLastStatus) return;
    std::size_t route = 0;
    while (route < kRoutes.size() && kRoutes[route] != path) ++route;
    counts_[route][static_cast<std::size_t>(status - kFirstStatus)].inc();
}

void RequestCounts::write(metrics::Exposition& out) const {
    out.family("signin_http_requests_total", "counter", "Answers on the public port, by route and status.");
    for (std::size_t route = 0; route < counts_.size(); ++route) {
        std::string_view label = route < kRoutes.size() ? kRoutes[route] : "other";
        for (std::size_t i = 0; i < counts_[route].size(); ++i) {
            std::uint64_t n = counts_[route][i].value();
            if (n == 0) continue;
            std::string status = std::to_string(kFirstStatus + static_cast<int>(i));
            out.sample("signin_http_requests_total", {{"route", label}, {"status", status}}, n);
        }
    }
}

http::HandlerFunc Counted(std::shared_ptr<const http::ServeMux> mainRouter, std::shared_ptr<RequestCounts> counts) {
    return [mainRouter = std::move(mainRouter), counts = std::move(counts)](const http::Request& r,
                                                                             http::Response& w) {
        return serveCounted(mainRouter, counts, r, w);
    };
}

std::shared_ptr<const http::ServeMux> RegisterMetricsRoutes(MetricsSources sources) {
    auto mux = std::make_shared<http::ServeMux>();
    auto from = std::make_shared<const MetricsSources>(std::move(sources));
    mux->handle("GET /metrics", [from](const http::Request&, http::Response& w) { return serveMetrics(from, w); });
    return mux;
}

}  // namespace router
