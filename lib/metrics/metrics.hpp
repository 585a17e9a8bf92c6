#pragma once
// Counters and latency histograms cheap enough for the request path (one
// relaxed atomic add each, no lock), and the Prometheus text format in
// which a scrape reads them.
//
//     metrics::Counter served;
//     served.inc();
//     metrics::Exposition out;
//     out.family("served_total", "counter", "Requests served.");
//     out.sample("served_total", {}, served.value());

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

class Counter {
public:
    void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// This thread's slot of a Counters: threads take slots in turn, and share
// them only beyond kSlots.
inline constexpr std::size_t kSlots = 16;
std::size_t threadSlot() noexcept;

// N counters for events that several threads count at a high rate (every
// request): each thread adds in a slot of its own, so no cache line moves
// between cores on the request path, and a scrape adds the slots up.
template <std::size_t N>
class Counters {
public:
    void inc(std::size_t i) noexcept { slots_[threadSlot()].values[i].fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t value(std::size_t i) const noexcept {
        std::uint64_t sum = 0;
        for (const Slot& s : slots_) sum += s.values[i].load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) Slot {
        std::array<std::atomic<std::uint64_t>, N> values{};
    };
    std::array<Slot, kSlots> slots_{};
};

// Durations counted into fixed buckets, from a millisecond (a database
// round trip on the same host) to ten seconds (a provider that hangs).
class Histogram {
public:
    // Upper bounds in seconds; an implied last bucket takes the rest.
    static constexpr std::array<double, 13> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10};

    void observe(std::chrono::steady_clock::duration d) noexcept;

    // Observations per bucket (not cumulative; the last is beyond every
    // bound) and their sum, as read now.
    struct Snapshot {
        std::array<std::uint64_t, kBounds.size() + 1> buckets{};
        double sumSeconds = 0;
    };
    Snapshot snapshot() const noexcept;

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sumNanos_{0};
};

// Observes the time from its construction to its end into a histogram;
// in a coroutine that is the time until the coroutine returns.
class Timer {
public:
    explicit Timer(Histogram& h) noexcept : histogram_(h), start_(std::chrono::steady_clock::now()) {}
    ~Timer() { histogram_.observe(std::chrono::steady_clock::now() - start_); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    Histogram& histogram_;
    std::chrono::steady_clock::time_point start_;
};

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text exposition format (version 0.0.4): each family's HELP and TYPE
// lines, then its samples.
class Exposition {
public:
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // type is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, Labels labels, std::uint64_t value);
    // A sample of a duration or sum of durations, in seconds.
    void sampleSeconds(std::string_view name, Labels labels, double value);
    // The _bucket, _sum and _count samples of one histogram.
    void histogram(std::string_view name, Labels labels, const Histogram& h);

    const std::string& text() const { return out_; }

private:
    void series(std::string_view name, Labels labels, std::string_view extraName = {},
                std::string_view extraValue = {});
    std::string out_;
};

}  // namespace metrics
