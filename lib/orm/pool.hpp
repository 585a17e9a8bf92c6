#pragma once
// The pool behind a DB: no limit on open connections, at most maxIdle
// idle ones kept (two unless the operator says otherwise), and a
// connection idle for more than a second tested with a trivial statement
// before it is used again. Connections are shared by every loop: each
// watches its socket from the loop it last served, and one taken by a
// coroutine of another loop moves there, so that its waits complete where
// they are awaited instead of hopping between threads.

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "orm/conn.hpp"
#include "orm/dsn.hpp"

namespace orm {

class Pool {
public:
    static constexpr std::chrono::seconds kCheckIdleAfter{1};
    static constexpr int kBadConnRetries = 2;

    // A connection on loan; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_) pool_->put(std::move(conn_));
        }
        Conn* operator->() const { return conn_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<Conn> conn_;
    };

    Pool(Settings settings, std::size_t maxIdle);

    // An idle connection that still works, or a new one. An idle one found
    // broken before anything was sent on it is dropped and the next tried:
    // twice, and then once on a new connection.
    Task<std::expected<Lease, Error>> acquire();
    // Always a new connection, on the caller's loop.
    Task<std::expected<Lease, Error>> open();

    std::size_t idleCount();
    // Idle and on loan.
    std::size_t openCount() const;

private:
    void put(std::unique_ptr<Conn> conn);
    // The most recently idle connection of the loop, else of any loop.
    std::unique_ptr<Conn> takeIdle(const boost::asio::any_io_executor& ex);
    // Closes a connection the pool opened.
    void drop(std::unique_ptr<Conn> conn);

    Settings settings_;
    const std::size_t maxIdle_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mutex_
    std::atomic<std::size_t> open_{0};
};

}  // namespace orm
