// Liveness and readiness, for service managers and load balancers.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>

#include "console/console.hpp"
#include "internal/handlers/initHandler.hpp"
#include "net/task.hpp"
#include "net/timer.hpp"
#include "orm/db.hpp"

namespace handlers {

namespace {

namespace asio = boost::asio;

constexpr auto kReadyLimit = std::chrono::seconds(1);
constexpr auto kSchemaRecheck = std::chrono::seconds(10);
constexpr std::string_view kSchemaLacks = "the database schema lacks tables or columns the service uses";

// Cancellation reaches the task's operations as error values rather than
// as exceptions, so the database layer closes what it was using.
template <class T>
net::Task<T> quietly(net::Task<T> task) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(task);
}

// The task's result, or nothing when limit ran out first; the task is
// cancelled then.
template <class T>
net::Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, net::Task<T> task) {
    using namespace asio::experimental::awaitable_operators;
    net::Timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (quietly(std::move(task)) || timer.async_wait(net::use));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::nullopt;
}

}  // namespace

net::Task<void> Handler::health(const http::Request&, http::Response& w) const {
    http::Error(w, "ok", 200);  // the service's plain-text answer, here with good news
    co_return;
}

net::Task<void> Handler::ready(const http::Request&, http::Response& w) const {
    if (shuttingDown) {
        http::Error(w, "not ready: shutting down", 503);
        co_return;
    }
    // Probes at once share one check, and its result for a second.
    auto ready = co_await readiness.run([this]() -> net::Task<std::expected<void, std::string>> {
        auto checked = co_await within(kReadyLimit, checkDatabase());
        std::expected<void, std::string> result =
            checked ? std::move(*checked) : std::unexpected(std::string("database did not answer within 1s"));
        reportReadiness(result);
        co_return result;
    });
    // The probe's answer names no user, host or server text: the
    // reason is on the console.
    if (shuttingDown)
        http::Error(w, "not ready: shutting down", 503);
    else if (!ready)
        http::Error(w, ready.error() == kSchemaLacks ? "not ready: database schema" : "not ready: database", 503);
    else
        http::Error(w, "ok", 200);
}

bool Handler::lastReady() const {
    if (shuttingDown) return false;
    std::lock_guard lock(readinessShownMutex);
    return readinessShown.empty();
}

void Handler::reportReadiness(const std::expected<void, std::string>& ready) const {
    const std::string reason = ready ? std::string() : ready.error();
    {
        std::lock_guard lock(readinessShownMutex);
        if (reason == readinessShown) return;
        readinessShown = reason;
    }
    console::println(reason.empty() ? "Ready: the database answers" : "Not ready: " + reason);
}

net::Task<std::expected<void, std::string>> Handler::checkDatabase() const {
    // Opening it here too keeps an instance that started without its
    // database from staying out of rotation for good: no sign-in reaches
    // it to open it.
    auto db = co_await database();
    if (!db) co_return std::unexpected("database not connected: " + db.error().text);
    auto answered = co_await (*db)->Ping();
    if (!answered) co_return std::unexpected("database error: " + answered.error().text);
    if (!schemaComplete) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now - schemaCheckedAt >= std::chrono::steady_clock::duration(kSchemaRecheck).count())
            co_await checkSchemaOnOpening(**db);
        if (!schemaComplete) co_return std::unexpected(std::string(kSchemaLacks));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace handlers
