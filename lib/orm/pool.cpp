#include "orm/pool.hpp"

namespace orm {

Pool::Pool(boost::asio::any_io_executor ex, Settings settings, std::size_t maxIdle)
    : ex_(std::move(ex)), settings_(std::move(settings)), maxIdle_(maxIdle) {}

Task<std::expected<Pool::Lease, Error>> Pool::acquire() {
    for (int attempt = 0; attempt < kBadConnRetries; ++attempt) {
        if (co_await callerCancelled()) co_return std::unexpected(Error{"cancelled before a connection was ready"});
        std::unique_ptr<Conn> conn = takeIdle();
        if (!conn) break;
        if (!conn->alive()) {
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
    auto conn = co_await Conn::connect(ex_, settings_);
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

std::unique_ptr<Conn> Pool::takeIdle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
}

}  // namespace orm
