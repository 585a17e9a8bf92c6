#include "orm/pool.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace orm {

Pool::Pool(Settings settings, std::size_t maxIdle) : settings_(std::move(settings)), maxIdle_(maxIdle) {}

Task<std::expected<Pool::Lease, Error>> Pool::acquire() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int attempt = 0; attempt < kBadConnRetries; ++attempt) {
        if (co_await callerCancelled()) co_return std::unexpected(Error{"cancelled before a connection was ready"});
        std::unique_ptr<Conn> conn = takeIdle(ex);
        if (!conn) break;
        if (!conn->moveTo(ex) || !conn->alive()) {
            drop(std::move(conn));
            continue;
        }
        if (std::chrono::steady_clock::now() - conn->idleSince > kCheckIdleAfter && !co_await conn->simple(";")) {
            drop(std::move(conn));
            continue;
        }
        co_return Lease(*this, std::move(conn));
    }
    co_return co_await open();
}

Task<std::expected<Pool::Lease, Error>> Pool::open() {
    auto conn = co_await Conn::connect(co_await boost::asio::this_coro::executor, settings_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    open_.fetch_add(1, std::memory_order_relaxed);
    co_return Lease(*this, std::move(*conn));
}

std::size_t Pool::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t Pool::openCount() const { return open_.load(std::memory_order_relaxed); }

void Pool::drop(std::unique_ptr<Conn> conn) {
    conn.reset();
    open_.fetch_sub(1, std::memory_order_relaxed);
}

void Pool::put(std::unique_ptr<Conn> conn) {
    if (!conn->reusable()) {
        drop(std::move(conn));
        return;
    }
    conn->idleSince = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < maxIdle_) {
            idle_.push_back(std::move(conn));
            return;
        }
    }
    drop(std::move(conn));  // closed outside the lock; PQfinish does not wait in non-blocking mode
}

std::unique_ptr<Conn> Pool::takeIdle(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const std::unique_ptr<Conn>& c) { return c->on(ex); });
    auto chosen = it == idle_.rend() ? std::prev(idle_.end()) : std::prev(it.base());
    std::unique_ptr<Conn> conn = std::move(*chosen);
    idle_.erase(chosen);
    return conn;
}

}  // namespace orm
