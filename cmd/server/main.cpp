// The sign-in service: loads the settings, opens the database, builds the
// routes and serves HTTP until SIGTERM or SIGINT, then drains.

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/server/sessionsCommand.hpp"
#include "configs/connectDB.hpp"
#include "configs/initConfig.hpp"
#include "console/console.hpp"
#include "http/server.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "internal/router/indexRoutes.hpp"
#include "internal/router/metricsRoutes.hpp"
#include "net/loops.hpp"
#include "net/task.hpp"
#include "net/timer.hpp"

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
// The last batch of the use of sessions, written after the answers.
constexpr auto kUseWriteGrace = std::chrono::seconds(2);
// A scrape in progress when the public port has drained.
constexpr auto kMetricsGrace = std::chrono::seconds(1);
// How often the sessions that ended by time are purged.
constexpr auto kPurgeEvery = std::chrono::minutes(1);
// Scrapers and an operator's curl; the descriptors MAX_CONNECTIONS leaves
// over cover them.
constexpr std::size_t kMetricsConnections = 16;
// Their requests are small; the port's own bound keeps them from adding
// much to what the public port's budget bounds.
constexpr std::size_t kMetricsBufferBudget = std::size_t{16} << 20;

// Each idle browser holds a descriptor; allow as many as the hard limit.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What lives for the whole run. Declared after the loops in main, so that
// it goes before the loops whose sockets it holds.
struct Service {
    std::shared_ptr<handlers::Handler> handler;
    std::shared_ptr<const http::ServeMux> mainRouter;
    std::shared_ptr<const http::ServeMux> metricsRouter;
};

// What the public port allows its clients.
http::Options serverOptions(const configs::Config& cfg) {
    return {
        .readTimeout = std::chrono::seconds(cfg.HTTP_READ_TIMEOUT),
        .idleTimeout = std::chrono::seconds(cfg.HTTP_IDLE_TIMEOUT),
        .writeTimeout = std::chrono::seconds(cfg.HTTP_WRITE_TIMEOUT),
        .maxConnections = static_cast<std::size_t>(cfg.MAX_CONNECTIONS),
        .bufferBudget = static_cast<std::size_t>(cfg.HTTP_BUFFER_BUDGET) << 20,
    };
}

// The metrics port, when METRICS_ADDR names one that can be bound; the
// service runs without it otherwise.
std::shared_ptr<http::Server> serveMetrics(asio::io_context& io, const configs::Config& cfg, Service& service,
                                           std::shared_ptr<handlers::RequestCounts> requests,
                                           const std::shared_ptr<http::Server>& publicServer) {
    if (cfg.METRICS_ADDR.empty()) return nullptr;
    http::Options options = serverOptions(cfg);
    options.maxConnections = kMetricsConnections;
    options.bufferBudget = kMetricsBufferBudget;
    auto server = http::Listen(io, cfg.METRICS_ADDR, options);
    if (!server) {
        console::println("Warning: METRICS_ADDR cannot be used, metrics are off: " + server.error());
        return nullptr;
    }
    service.metricsRouter = router::registerMetricsRoutes({
        .requests = std::move(requests),
        .handler = service.handler,
        .openConnections = [publicServer] { return http::openConnections(*publicServer); },
        .bufferedBytes = [publicServer] { return http::bufferedBytes(*publicServer); },
        .shedConnections = [publicServer] { return http::shedConnections(*publicServer); },
    });
    http::Serve(*server, http::handlerOf(*service.metricsRouter));
    return *server;
}

// SHUTDOWN_DELAY, cut short by a second signal.
net::Task<void> delay(asio::signal_set& signals, std::chrono::seconds seconds) {
    using namespace asio::experimental::awaitable_operators;
    if (seconds.count() == 0) co_return;
    net::Timer timer(co_await asio::this_coro::executor, seconds);
    co_await (timer.async_wait(net::use) || signals.async_wait(net::use));
}

// SIGHUP: logrotate has moved the auth log, which is opened again.
net::Task<void> reopenOnHangUp(asio::signal_set& hangUps, std::shared_ptr<const handlers::Handler> handler) {
    for (;;) {
        auto [ec, signal] = co_await hangUps.async_wait(net::use);
        if (ec) co_return;
        if (handler->authLog.writer) handler->authLog.writer->reopen();
    }
}

// The sessions that ended by time go in batches, off the sign-in's road,
// every minute until the timer is cancelled. A failure is in the database
// layer's log, and the next minute tries again.
net::Task<void> purgeEndedSessions(net::Timer& timer, std::shared_ptr<const handlers::Handler> handler) {
    for (;;) {
        timer.expires_after(kPurgeEvery);
        auto [ec] = co_await timer.async_wait(net::use);
        if (ec) co_return;
        if (auto db = handler->DB.load()) co_await handlers::purgeSessions(*db, handler->Config.SESSION_IDLE_TIMEOUT);
    }
}

net::Task<void> run(net::Loops& loops, asio::signal_set& signals, asio::signal_set& hangUps, Service& service,
                    int& exitCode) {
    asio::io_context& io = loops.first();
    configs::Config cfg = configs::LoadConfig();
    auto db = co_await configs::ConnectDB(cfg);
    if (!db) console::print(db.error().text);
    service.handler = handlers::NewHandler(db ? *db : nullptr, cfg);
    if (db) co_await service.handler->checkSchemaOnOpening(**db);
    // The first reopening waits a second after this attempt, like every
    // later one.
    if (!db) service.handler->reopening.remember(db);
    service.mainRouter = router::RegisterRoutes(service.handler);
    asio::co_spawn(io, reopenOnHangUp(hangUps, service.handler), asio::detached);

    auto server = http::Listen(loops.all(), ":" + std::to_string(cfg.PORT), serverOptions(cfg));
    if (!server) {
        std::fprintf(stderr, "Failed to start server: %s\n", server.error().c_str());
        exitCode = 1;
        loops.stop();
        co_return;
    }
    net::Timer purgeTimer(io);
    asio::co_spawn(io, purgeEndedSessions(purgeTimer, service.handler), asio::detached);
    // Answers are counted only for the metrics port to read.
    auto requests = std::make_shared<handlers::RequestCounts>(service.mainRouter->routes());
    auto metricsServer = serveMetrics(io, cfg, service, requests, *server);
    http::Serve(*server, http::handlerOf(*service.mainRouter),
                metricsServer ? handlers::countAnswers(requests) : http::AnswerHook{});

    // Readiness fails at once and answers end their connections, while the
    // port stays open until load balancers have noticed.
    co_await signals.async_wait(net::use);
    service.handler->shuttingDown = true;
    http::startDraining(**server);
    co_await delay(signals, std::chrono::seconds(cfg.SHUTDOWN_DELAY));
    co_await http::Shutdown(*server, kShutdownGrace);
    if (service.handler->sessionUse) co_await service.handler->sessionUse->finish(kUseWriteGrace);
    if (metricsServer) co_await http::Shutdown(metricsServer, kMetricsGrace);
    hangUps.cancel();
    purgeTimer.cancel();
    loops.stop();
}

}  // namespace

// An exception out of start-up ends the process, loudly, as it should.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    // With arguments, the administrator's commands; without, the service.
    if (argc > 1) return commands::run(std::vector<std::string_view>(argv + 1, argv + argc));
    raiseOpenFileLimit();
    // Buffers of a megabyte and more (a user-info answer may be many) are
    // mapped and unmapped on their own. Left to itself the allocator raises
    // this bound after each large free and keeps such memory afterwards.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    net::Loops loops(std::thread::hardware_concurrency());
    asio::signal_set signals(loops.first(), SIGINT, SIGTERM);
    asio::signal_set hangUps(loops.first(), SIGHUP);
    Service service;
    int exitCode = 0;
    asio::co_spawn(loops.first(), run(loops, signals, hangUps, service, exitCode), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    loops.run();
    return exitCode;
}
