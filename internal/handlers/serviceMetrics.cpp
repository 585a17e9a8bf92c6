/*
 * Counts the answers of the public port by route and status, and writes these counts with the
 * state of the service as one metrics text. The hook from countAnswers adds to a RequestCounts as
 * answers go out; serveMetrics reads the counts, together with the handler's counters and the
 * database pool, when it is asked.
 */
#include "internal/handlers/serviceMetrics.hpp"

#include "orm/db.hpp"

namespace handlers {

// One row more than there are routes: with 3 routes, rows 0 to 2 are theirs and row 3 takes the
// answers of any other. The names are copied, so the views passed in need not last.
RequestCounts::RequestCounts(const std::vector<std::string_view>& routes)
    : routes_(routes.begin(), routes.end()),
      rows_(std::make_unique<metrics::Counters<kStatusColumns>[]>(routes.size() + 1)) {}

void RequestCounts::count(std::string_view route, int status) noexcept {
    // A search that finds nothing stops at the size of the list, which is the index of the "other"
    // row; the same holds for statuses, so kStatusColumns must leave a column after the last of
    // kStatuses.
    std::size_t row = 0;
    while (row < routes_.size() && routes_[row] != route) ++row;
    std::size_t column = 0;
    while (column < kStatuses.size() && kStatuses[column] != status) ++column;
    rows_[row].inc(column);
}

void RequestCounts::write(metrics::Exposition& out) const {
    out.family("signin_http_requests_total", "counter", "Answers on the public port, by route and status.");
    for (std::size_t row = 0; row <= routes_.size(); ++row) {
        std::string_view label = row < routes_.size() ? std::string_view(routes_[row]) : "other";
        for (std::size_t column = 0; column < kStatusColumns; ++column) {
            std::uint64_t n = rows_[row].value(column);
            // Pairs that never occurred are left out, so a series first appears with its first
            // answer, not at 0.
            if (n == 0) continue;
            std::string status = column < kStatuses.size() ? std::to_string(kStatuses[column]) : "other";
            out.sample("signin_http_requests_total", {{"route", label}, {"status", status}}, n);
        }
    }
}

http::AnswerHook countAnswers(std::shared_ptr<RequestCounts> counts) {
    // The hook shares ownership of the counts, which therefore last as long as it does.
    return [counts = std::move(counts)](const http::Request&, const http::Response& w) {
        counts->count(w.route, w.status);
    };
}

// sources is taken by value, so the coroutine's frame keeps it alive across suspension; w is a
// reference and must outlive the task.
net::Task<void> serveMetrics(std::shared_ptr<const MetricsSources> sources, http::Response& w) {
    const MetricsSources& from = *sources;
    metrics::Exposition out;
    from.requests->write(out);
    // Each family is declared before its samples, as the Prometheus text format groups them.
    out.family("signin_http_open_connections", "gauge", "Client connections open on the public port.");
    out.sample("signin_http_open_connections", {}, from.openConnections());
    out.family("signin_http_request_buffer_bytes", "gauge",
               "Bytes requests being read hold of HTTP_BUFFER_BUDGET on the public port.");
    out.sample("signin_http_request_buffer_bytes", {}, from.bufferedBytes());
    out.family("signin_http_shed_connections_total", "counter",
               "Connections answered 503 and closed to make room in HTTP_BUFFER_BUDGET.");
    out.sample("signin_http_shed_connections_total", {}, from.shedConnections());
    from.handler->signInMetrics.write(out);
    out.family("signin_ready", "gauge",
               "1 when the last /readyz check found the database answering with its schema whole, 0 otherwise.");
    // Repeats the result of the last check, so reading the metrics sends no statement to the
    // database.
    out.sample("signin_ready", {}, from.handler->lastReady() ? 1 : 0);
    out.family("signin_auth_log_dropped_total", "counter",
               "Lines of the auth log dropped because its writer fell behind.");
    const auto& authLog = from.handler->authLog.writer;
    // Without a writer there is nothing to drop, and the counter is written as 0.
    out.sample("signin_auth_log_dropped_total", {}, authLog ? authLog->dropped() : 0);
    orm::PoolStats pool;
    // The loaded pointer keeps the database alive while its figures are read. While none is open,
    // pool keeps its default values and the families below are still written.
    if (auto db = from.handler->DB.load()) pool = db->Stats();
    out.family("signin_db_pool_connections", "gauge",
               "Database connections of the pool, open (idle or in use) and idle.");
    out.sample("signin_db_pool_connections", {{"state", "open"}}, pool.open);
    out.sample("signin_db_pool_connections", {{"state", "idle"}}, pool.idle);
    out.family("signin_db_pool_waits_total", "counter",
               "Statements that waited for a database connection at DB_MAX_OPEN_CONNS.");
    out.sample("signin_db_pool_waits_total", {}, pool.waits);
    out.family("signin_db_pool_wait_seconds_total", "counter", "Time statements waited for a database connection.");
    out.sampleSeconds("signin_db_pool_wait_seconds_total", {}, pool.waitedSeconds);
    w.headers.set("Content-Type", metrics::Exposition::kContentType);
    w.body = out.text();
    co_return;
}

}  // namespace handlers
