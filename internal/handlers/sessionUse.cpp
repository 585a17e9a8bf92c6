/*
 * Keeps the database informed of which sessions are in use without a write per request. A use
 * passes through note, which drops repeats within the interval and queues the rest; one detached
 * writer coroutine then takes the queue in batches and hands them to write_. The queue, the times
 * and the writer's flags are shared between callers and the writer under mutex_, which is released
 * before anything is awaited.
 */
#include "internal/handlers/sessionUse.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/timer.hpp"

namespace handlers {

namespace asio = boost::asio;

std::chrono::seconds SessionUse::intervalFor(std::chrono::seconds idleTimeout) {
    // A time-out of 1800 s gives 180 s; one of 300 s would give 30 s and is raised to the 60 s
    // floor.
    return std::max(std::chrono::seconds(60), idleTimeout / 10);
}

void SessionUse::used(const TokenHash& hash, const net::Executor& loop) {
    if (!note(hash, Steady::now())) return;
    {
        std::lock_guard lock(mutex_);
        // A running writer needs no second one: it clears writing_ under this lock only after
        // finding the queue empty, so a hash queued before that is still taken.
        if (writing_ || finishing_) return;
        writing_ = true;
    }
    asio::co_spawn(loop, writeBatches(), asio::detached);
}

bool SessionUse::note(const TokenHash& hash, Steady::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = queuedAt_.find(hash);
    if (it != queuedAt_.end()) {
        if (now - it->second < interval_) return false;
        it->second = now;
    } else {
        // Only a new hash can grow the map, so room is made here and not when a time is updated.
        if (queuedAt_.size() >= capacity_) makeRoom(now);
        queuedAt_.emplace(hash, now);
    }
    queue_.push_back(hash);
    return true;
}

std::vector<TokenHash> SessionUse::take(Steady::time_point now) {
    std::lock_guard lock(mutex_);
    std::vector<TokenHash> batch;
    if (now - lastBatch_ < kBatchEvery) return batch;
    batch.swap(queue_);
    // An empty take leaves the time alone, so it does not delay the next batch.
    if (!batch.empty()) lastBatch_ = now;
    return batch;
}

net::Task<void> SessionUse::writeBatches() {
    net::Timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::vector<TokenHash> batch;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                writing_ = false;
                if (finished_) net::Wakeup::wake(std::move(finished_));
                co_return;
            }
            // After a quiet spell this moment is already past, and the first use is written
            // without a wait.
            timer.expires_at(lastBatch_ + kBatchEvery);
        }
        co_await timer.async_wait(net::use);
        batch = take(Steady::now());
        if (!batch.empty()) co_await write_(std::move(batch));
    }
}

net::Task<void> SessionUse::finish(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const net::Executor loop = co_await asio::this_coro::executor;
    auto finished = std::make_shared<net::Wakeup>(loop);
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
        if (!writing_) co_return;
        // Set under the lock while writing_ is true, so the writer is sure to see it when it ends
        // and wakes this wait.
        finished_ = finished;
    }
    net::Timer timer(loop, limit);
    co_await (finished->wait() || timer.async_wait(net::use));
}

void SessionUse::makeRoom(Steady::time_point now) {
    std::erase_if(queuedAt_, [&](const auto& entry) { return now - entry.second >= interval_; });
    // With a capacity of 65536, more than 57344 entries left clears the map. That costs only
    // repeated writes, while keeping them could mean a full scan for nearly every new session.
    if (queuedAt_.size() > capacity_ - capacity_ / 8) queuedAt_.clear();
}

}  // namespace handlers
