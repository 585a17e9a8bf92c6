/*
 * Lends connections out as leases and takes them back, queueing statements that reach the bound in
 * acquire. acquire looks for an idle connection first; failing that it either counts a slot under
 * mutex_ and connects in openCounted, or queues a Waiter and suspends in waitForConnection. An
 * ending lease calls put, which serves the first waiter before idle_, while drop passes a closed
 * connection's slot on. Slots are counted in open_ before their connection exists, and waiters are
 * woken after the lock is released.
 */
#include "orm/pool.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

namespace orm {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Idle connections count as open, so a bound caps them too: maxIdle 10 with maxOpen 4 keeps at
// most 4. A maxOpen of 0 is kept out of std::min, where it would mean no idle connections at all.
Pool::Pool(Settings settings, std::size_t maxIdle, std::size_t maxOpen, Statements statements)
    : settings_(std::move(settings)),
      statements_(statements),
      maxOpen_(maxOpen),
      idle_({.perKey = maxOpen == 0 ? maxIdle : std::min(maxIdle, maxOpen),
             .total = maxOpen == 0 ? maxIdle : std::min(maxIdle, maxOpen),
             .probeAfter = net::kProbeAfterIdle}) {}

net::Task<std::expected<Pool::Lease, Error>> Pool::acquire() {
    auto ex = co_await boost::asio::this_coro::executor;
    std::size_t tries = kBadConnRetries;
    for (;;) {
        while (tries > 0) {
            if (co_await callerCancelled()) co_return std::unexpected(Error{"cancelled before a connection was ready"});
            std::unique_ptr<Conn> conn =
                idle_.take({}, ex, tries, [this](std::unique_ptr<Conn> c) { drop(std::move(c)); });
            if (!conn) break;
            // The round trip runs only when the age test holds: a connection idle for 0.4 s is
            // lent at once, one idle for 3 s must answer first.
            if (std::chrono::steady_clock::now() - conn->idleSince > kCheckIdleAfter && !co_await conn->simple(";")) {
                drop(std::move(conn));
                continue;
            }
            co_return Lease(*this, std::move(conn));
        }
        if (afterFindingNoIdle_) afterFindingNoIdle_();
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            // A connection given back on another loop since the look above
            // is idle now, and put hands connections to waiters only under
            // this lock: a statement queued now would wait beside it.
            if (tries > 0 && idle_.size() > 0) continue;
            // Test and count are one step under the lock; apart, two statements could both see 4
            // of 5 open and both connect.
            if (maxOpen_ == 0 || open_.load(std::memory_order_relaxed) < maxOpen_) {
                open_.fetch_add(1, std::memory_order_relaxed);
            } else {
                waiter = std::make_shared<Waiter>(ex);
                waiting_.push_back(waiter);
            }
        }
        // The lock's scope has ended, so other loops can give connections back while this
        // coroutine is suspended.
        if (waiter) co_return co_await waitForConnection(std::move(waiter), ex);
        co_return co_await openCounted();
    }
}

net::Task<std::expected<Pool::Lease, Error>> Pool::open() {
    {
        std::lock_guard lock(mutex_);
        // Counted without looking at the bound, so open_ may exceed maxOpen_; acquire's "<" still
        // holds then.
        open_.fetch_add(1, std::memory_order_relaxed);
    }
    co_return co_await openCounted();
}

// The caller must have counted the slot already. On success the count stays with the leased
// connection; on failure it is given back here.
net::Task<std::expected<Pool::Lease, Error>> Pool::openCounted() {
    auto conn = co_await Conn::connect(co_await boost::asio::this_coro::executor, settings_, statements_);
    if (!conn) {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex_);
            open_.fetch_sub(1, std::memory_order_relaxed);
            // Done under the same lock as the decrement, so no acquire can take the freed slot
            // ahead of a waiter.
            next = passSlotLocked();
        }
        wake(std::move(next));
        co_return std::unexpected(std::move(conn.error()));
    }
    co_return Lease(*this, std::move(*conn));
}

net::Task<std::expected<Pool::Lease, Error>> Pool::waitForConnection(std::shared_ptr<Waiter> waiter,
                                                                     const net::Executor& ex) {
    const Clock::time_point start = Clock::now();
    co_await waiter->wakeup.wait();
    // Counted once the wait is over, so statements still waiting are missing from the figures and
    // cancelled ones are included.
    waits_.fetch_add(1, std::memory_order_relaxed);
    waitedNanos_.fetch_add(static_cast<std::uint64_t>((Clock::now() - start).count()), std::memory_order_relaxed);

    std::unique_ptr<Conn> conn;
    bool mayOpen = false;
    {
        std::lock_guard lock(mutex_);
        // A hand-over has already taken the waiter off the queue, so this removes it only after a
        // cancellation. Under the lock, nothing can be handed to a waiter that is leaving.
        std::erase(waiting_, waiter);
        conn = std::move(waiter->conn);
        mayOpen = std::exchange(waiter->mayOpen, false);
    }
    if (conn) {
        if (co_await callerCancelled()) {
            put(std::move(conn));  // to the next waiter
            co_return std::unexpected(Error{"cancelled before a connection was ready"});
        }
        // It was in use a moment ago: no liveness probe.
        if (conn->moveTo(ex)) co_return Lease(*this, std::move(conn));
        conn.reset();  // its slot is ours: a new connection takes it
        co_return co_await openCounted();
    }
    // passSlotLocked counted this slot on the waiter's behalf, so it must not be counted again.
    if (mayOpen) co_return co_await openCounted();
    // Woken by the caller's cancellation, before anything was handed over.
    co_return std::unexpected(Error{"cancelled before a connection was ready"});
}

std::shared_ptr<Pool::Waiter> Pool::passSlotLocked() {
    if (waiting_.empty()) return nullptr;
    std::shared_ptr<Waiter> next = std::move(waiting_.front());
    waiting_.pop_front();
    next->mayOpen = true;
    // The slot is taken before the waiter runs, which keeps others from claiming it in between.
    open_.fetch_add(1, std::memory_order_relaxed);
    return next;
}

void Pool::wake(std::shared_ptr<Waiter> w) {
    if (!w) return;
    net::Wakeup* wakeup = &w->wakeup;
    // The pointer made here refers to the wakeup but shares ownership of the whole Waiter, keeping
    // it alive for as long as the wake needs it.
    net::Wakeup::wake(std::shared_ptr<net::Wakeup>(std::move(w), wakeup));
}

std::size_t Pool::idleCount() {
    return idle_.size();
}

std::size_t Pool::openCount() const {
    return open_.load(std::memory_order_relaxed);
}

void Pool::drop(std::unique_ptr<Conn> conn) {
    // Closed before its slot is given up, so a replacement is not opened beside it.
    conn.reset();
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        open_.fetch_sub(1, std::memory_order_relaxed);
        next = passSlotLocked();
    }
    wake(std::move(next));
}

void Pool::put(std::unique_ptr<Conn> conn) {
    if (!conn->reusable()) {
        drop(std::move(conn));
        return;
    }
    // Stamped before the connection can reach idle_, where another loop may take it at once and
    // read the time.
    conn->idleSince = std::chrono::steady_clock::now();
    std::shared_ptr<Waiter> next;
    Idle::Dropped refused;
    {
        std::lock_guard lock(mutex_);
        if (!waiting_.empty()) {
            // Straight to the longest waiter, on whatever loop it is.
            next = std::move(waiting_.front());
            waiting_.pop_front();
            // open_ stays as it is: the connection passes from one loan to the next without
            // closing.
            next->conn = std::move(conn);
        } else {
            refused = idle_.put({}, std::move(conn));
        }
    }
    wake(std::move(next));
    // Closed outside the lock; PQfinish does not wait in non-blocking mode.
    for (auto& c : refused) drop(std::move(c));
}

}  // namespace orm
