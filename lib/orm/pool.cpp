#include "orm/pool.hpp"

namespace orm {

Pool::Pool(boost::asio::any_io_executor ex, Settings settings) : ex_(std::move(ex)), settings_(std::move(settings)) {}

Task<std::expected<Pool::Lease, Error>> Pool::acquire() {
    for (int attempt = 0; attempt < kBadConnRetries; ++attempt) {
        std::unique_ptr<Conn> conn = takeIdle();
        if (!conn) break;
        if (!conn->alive()) continue;
        if (std::chrono::steady_clock::now() - conn->idleSince > kCheckIdleAfter && !co_await conn->simple(";")) {
            continue;
        }
        co_return Lease(*this, std::move(conn));
    }
    co_return co_await open();
}

Task<std::expected<Pool::Lease, Error>> Pool::open() {
    auto conn = co_await Conn::connect(ex_, settings_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return Lease(*this, std::move(*conn));
}

std::size_t Pool::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void Pool::put(std::unique_ptr<Conn> conn) {
    if (!conn->reusable()) return;
    conn->idleSince = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(std::move(conn));
            return;
        }
    }
    conn.reset();  // closed outside the lock; PQfinish does not wait in non-blocking mode
}

std::unique_ptr<Conn> Pool::takeIdle() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    return conn;
}

}  // namespace orm
