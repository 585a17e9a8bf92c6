/*
 * Turns durations and counts recorded by many threads into the text a scrape reads. Recording
 * touches only relaxed atomics: an observation lands in one bucket and in a nanosecond sum, with
 * no lock. Rendering copies those atomics into a plain snapshot first, then appends lines to one
 * growing string. The caller announces a family before its samples, since nothing here checks that
 * order.
 */
#include "metrics/metrics.hpp"

#include <charconv>

namespace metrics {

namespace {

using Nanos = std::chrono::nanoseconds;

// Bounds converted to whole nanoseconds at compile time, so that observing compares integers only.
constexpr auto kBoundNanos = [] {
    std::array<std::int64_t, Histogram::kBounds.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int64_t>(Histogram::kBounds[i] * 1e9);
    return out;
}();

// Shortest text that reads back as the same double, 24 characters at most, so the buffer always
// suffices and ec needs no check.
void appendNumber(std::string& out, double value) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void appendNumber(std::string& out, std::uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// Label values escape backslash, quotation mark and line break; HELP texts
// only the first and the last.
void appendEscaped(std::string& out, std::string_view s, bool quotes) {
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}

}  // namespace

// Each thread draws its number once and keeps it for life; with 16 slots the 17th thread gets 16 %
// 16 = 0 and shares the first one's.
std::size_t threadSlot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
}

void Histogram::observe(std::chrono::steady_clock::duration d) noexcept {
    std::int64_t nanos = std::chrono::duration_cast<Nanos>(d).count();
    // A negative value would wrap to a huge unsigned number in the sum below.
    if (nanos < 0) nanos = 0;
    // Bounds are inclusive: exactly 1 ms stays in bucket 0, 3 ms passes 1 and 2.5 and stops at
    // bucket 2. Past the last bound, i is the extra bucket's index.
    std::size_t i = 0;
    while (i < kBoundNanos.size() && nanos > kBoundNanos[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

// Reads the atomics one by one, so an observation made meanwhile may show in a bucket but not yet
// in the sum.
Histogram::Snapshot Histogram::snapshot() const noexcept {
    Snapshot s;
    for (std::size_t i = 0; i < buckets_.size(); ++i) s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return s;
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).push_back(' ');
    appendEscaped(out_, help, false);
    out_.append("\n# TYPE ").append(name).push_back(' ');
    out_.append(type).push_back('\n');
}

// Writes everything up to the value, ending in a space; the caller adds the number and the line
// break.
void Exposition::series(std::string_view name, Labels labels, std::string_view extraName, std::string_view extraValue) {
    out_.append(name);
    if (labels.size() == 0 && extraName.empty()) {
        out_.push_back(' ');
        return;
    }
    char sep = '{';
    auto label = [&](std::string_view n, std::string_view v) {
        out_.push_back(sep);
        out_.append(n).append("=\"");
        appendEscaped(out_, v, true);
        out_.push_back('"');
        sep = ',';
    };
    for (const auto& [n, v] : labels) label(n, v);
    if (!extraName.empty()) label(extraName, extraValue);
    out_.append("} ");
}

void Exposition::sample(std::string_view name, Labels labels, std::uint64_t value) {
    series(name, labels);
    appendNumber(out_, value);
    out_.push_back('\n');
}

void Exposition::sampleSeconds(std::string_view name, Labels labels, double value) {
    series(name, labels);
    appendNumber(out_, value);
    out_.push_back('\n');
}

void Exposition::histogram(std::string_view name, Labels labels, const Histogram& h) {
    Histogram::Snapshot s = h.snapshot();
    std::string bucket = std::string(name) + "_bucket";
    // Each bucket line counts all observations up to its bound: buckets 2, 0, 1 print as 2, 2, 3.
    // The final total doubles as _count, so it always equals the +Inf line.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.buckets.size(); ++i) {
        cumulative += s.buckets[i];
        std::string le = "+Inf";
        if (i < Histogram::kBounds.size()) {
            le.clear();
            appendNumber(le, Histogram::kBounds[i]);
        }
        series(bucket, labels, "le", le);
        appendNumber(out_, cumulative);
        out_.push_back('\n');
    }
    series(std::string(name) + "_sum", labels);
    appendNumber(out_, s.sumSeconds);
    out_.push_back('\n');
    series(std::string(name) + "_count", labels);
    appendNumber(out_, cumulative);
    out_.push_back('\n');
}

}  // namespace metrics
