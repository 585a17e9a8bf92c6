#pragma once
// The bytes that requests may hold in buffers, over every connection and
// loop of a server: each connection reserves room before a read, and gives
// it back as its buffers are freed. A read that would pass the limit is not
// made. Large requests may fill three quarters of it; the last quarter is
// kept for small ones, so that a fresh request is read at once however
// many large ones wait.
// Private to lib/http; safe from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

// What every connection may hold outside the budget: most requests,
// read and parsed, fit in it, and cost no reservation.
inline constexpr std::size_t kOwnRoom = 4096;
// A request holding no more than this is small.
inline constexpr std::size_t kSmallRequest = std::size_t{64} * 1024;

class Budget {
public:
    explicit Budget(std::size_t limit) : limit_(limit) {}

    // Takes n more bytes for a connection that will then hold total: false,
    // taking nothing, when they would pass the limit, or the three quarters
    // a large request may fill.
    bool reserve(std::size_t n, std::size_t total);
    // Takes n bytes whatever the limit: memory already spent.
    void take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
    void release(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }
    // Reservations refused so far: a change since the last look is a
    // connection left waiting.
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }
    // Connections answered 503 to make room, so far.
    std::uint64_t shed() const { return shed_.load(std::memory_order_relaxed); }
    // Counts connections answered 503; true when that is to be told, at
    // most once every 10 seconds.
    bool noteShed(std::size_t count, std::chrono::steady_clock::time_point now);

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::uint64_t> refusals_{0};
    std::atomic<std::uint64_t> shed_{0};
    std::atomic<std::int64_t> toldAt_{INT64_MIN};  // steady clock, in ms
};

}  // namespace http
