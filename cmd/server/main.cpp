// The sign-in service: loads the settings, opens the database, builds the
// routes and serves HTTP until SIGTERM or SIGINT.

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "configs/connectDB.hpp"
#include "configs/initConfig.hpp"
#include "console/console.hpp"
#include "http/server.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/router/indexRoutes.hpp"

namespace asio = boost::asio;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// Each idle browser holds a descriptor; allow as many as the hard limit.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What lives for the whole run. Declared after the io_context in main, so
// that it goes before the loop whose sockets it holds.
struct Service {
    std::shared_ptr<const handlers::Handler> handler;
    std::shared_ptr<const http::ServeMux> mainRouter;
};

http::Task<void> run(asio::io_context& io, asio::signal_set& signals, Service& service, int& exitCode) {
    configs::Config cfg = configs::LoadConfig();
    auto db = co_await configs::ConnectDB(cfg);
    if (!db) console::print(db.error().text);
    service.handler = handlers::NewHandler(db ? *db : nullptr, cfg);
    service.mainRouter = router::RegisterRoutes(service.handler);

    auto server = http::Listen(io, ":" + std::to_string(cfg.PORT));
    if (!server) {
        std::fprintf(stderr, "Failed to start server: %s\n", server.error().c_str());
        exitCode = 1;
        io.stop();
        co_return;
    }
    http::Serve(*server, http::handlerOf(*service.mainRouter));

    co_await signals.async_wait(asio::use_awaitable);
    co_await http::Shutdown(*server, kShutdownGrace);
    io.stop();
}

// Runs the loop until it stops; an exception escaping a completion handler
// is reported and the loop goes on serving everyone else.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "unexpected failure in the event loop: %s\n", e.what());
        }
    }
}

}  // namespace

int main() {
    raiseOpenFileLimit();
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(threads));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    Service service;
    int exitCode = 0;
    asio::co_spawn(io, run(io, signals, service, exitCode), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { runLoop(io); });
    runLoop(io);
    pool.clear();
    return exitCode;
}
