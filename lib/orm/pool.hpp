#pragma once
// The pool behind a DB: at most maxOpen connections open at once (none
// beyond that: a statement that finds every one busy waits for one, in
// order of arrival; 0 is no bound), at most maxIdle idle ones kept, and a
// connection idle for more than a second tested with a trivial statement
// before it is used again. Connections are shared by every loop: each
// watches its socket from the loop it last served, and one taken by a
// coroutine of another loop moves there, so that its waits complete where
// they are awaited instead of hopping between threads.

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/idle_pool.hpp"
#include "net/task.hpp"
#include "net/wakeup.hpp"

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
        ~Lease() {  // NOLINT(bugprone-exception-escape): only a failed allocation or lock throws; it ends the process
            if (conn_) pool_->put(std::move(conn_));
        }
        Conn* operator->() const { return conn_.get(); }

    private:
        Pool* pool_;
        std::unique_ptr<Conn> conn_;
    };

    Pool(Settings settings, std::size_t maxIdle, std::size_t maxOpen = 0, Statements statements = Statements::Named);

    // An idle connection that still works, or a new one; at the bound, the
    // first connection another statement gives back. An idle one found
    // broken before anything was sent on it (looked at once idle for
    // net::kProbeAfterIdle) is dropped and the next tried: twice, and then
    // once on a new connection.
    net::Task<std::expected<Lease, Error>> acquire();
    // Always a new connection, on the caller's loop, whatever the bound.
    net::Task<std::expected<Lease, Error>> open();

    std::size_t idleCount();
    // Idle and on loan.
    std::size_t openCount() const;
    // Statements that waited for a connection at the bound, and how long
    // they waited in all.
    std::uint64_t waitCount() const { return waits_.load(std::memory_order_relaxed); }
    std::chrono::nanoseconds waited() const {
        return std::chrono::nanoseconds(waitedNanos_.load(std::memory_order_relaxed));
    }

    // Runs fn each time a statement has found no idle connection, just
    // before it decides under the lock whether to open one or to wait: a
    // connection given back there, as one on another loop may be, must
    // still be taken. For tests of that moment; set before the pool is used.
    void afterFindingNoIdle(std::function<void()> fn) { afterFindingNoIdle_ = std::move(fn); }

private:
    // A statement waiting at the bound: it is handed a connection given
    // back, or the right to open one when a connection closed.
    struct Waiter {
        explicit Waiter(const net::Executor& ex) : wakeup(ex) {}
        net::Wakeup wakeup;
        std::unique_ptr<Conn> conn;  // guarded by mutex_
        bool mayOpen = false;        // guarded by mutex_
    };
    // A connection of a new slot, or the one handed to a waiter.
    net::Task<std::expected<Lease, Error>> openCounted();
    // Waits as the waiter queued: for a connection, or the right to open one.
    net::Task<std::expected<Lease, Error>> waitForConnection(std::shared_ptr<Waiter> waiter, const net::Executor& ex);
    // Passes a closed connection's slot on to the first waiter, if any;
    // with mutex_ held. The waiter to wake.
    std::shared_ptr<Waiter> passSlotLocked();
    static void wake(std::shared_ptr<Waiter> w);

    void put(std::unique_ptr<Conn> conn);
    // Closes a connection the pool opened.
    void drop(std::unique_ptr<Conn> conn);

    Settings settings_;
    const Statements statements_;
    const std::size_t maxOpen_;
    // Put to with mutex_ held, so that a connection given back goes to a
    // waiter or idles, never both nor neither.
    using Idle = net::IdlePool<Conn, std::chrono::steady_clock>;
    Idle idle_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_
    // Open or being opened; changed with mutex_ held, read without.
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> waits_{0}, waitedNanos_{0};
    std::function<void()> afterFindingNoIdle_;
};

}  // namespace orm
