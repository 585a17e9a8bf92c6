/*
 * Checks the metrics types from single observations up to the text that is scraped. Durations go
 * into a histogram, whose snapshot gives a count per bucket and a sum in seconds; counters are
 * raised from many threads at once and read after those have ended. The last test writes counters
 * and a histogram into an Exposition and compares the whole text, so order, escaping and number
 * format all count.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Histogram, BucketBoundsAreInclusive) {
    struct Case {
        std::chrono::steady_clock::duration observed;
        std::size_t bucket;
    };
    // The bounds run from 1 ms to 10 s, thirteen in all, so index 13 takes whatever is longer. A
    // duration equal to a bound stays in that bound's bucket: 1 s lands in 9, one nanosecond more
    // in 10.
    const Case cases[] = {
        {0ns, 0},       {-5ms, 0},  // a clock step backwards counts as no time
        {1ms, 0},       {1ms + 1ns, 1}, {2500us, 1},     {999ms, 9}, {1s, 9},
        {1s + 1ns, 10}, {10s, 12},      {10s + 1ns, 13}, {1h, 13},
    };
    for (const auto& c : cases) {
        // A fresh histogram for each case, so exactly one bucket may hold 1 and the rest must be
        // 0.
        metrics::Histogram h;
        h.observe(c.observed);
        auto s = h.snapshot();
        for (std::size_t i = 0; i < s.buckets.size(); ++i)
            EXPECT_EQ(s.buckets[i], i == c.bucket ? 1u : 0u) << c.observed.count() << "ns, bucket " << i;
    }
}

TEST(Counting, CountsFromManyThreadsAddUp) {
    metrics::Histogram h;
    metrics::Counter c;
    metrics::Counters<3> per;
    // More threads than slots, so that some share one.
    constexpr int kThreads = static_cast<int>(metrics::kSlots) + 4;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                h.observe(2ms);
                c.inc();
                // Alternates between indexes 0 and 1, 1000 times each per thread; index 2 must
                // stay at zero.
                per.inc(static_cast<std::size_t>(i % 2));
            }
        });
    // Destroying a jthread joins it, so every count is in before the values are read below.
    threads.clear();
    auto s = h.snapshot();
    EXPECT_EQ(s.buckets[1], kThreads * 2000u);
    // Each thread observes 2000 times 2 ms, which is 4 s.
    EXPECT_DOUBLE_EQ(s.sumSeconds, kThreads * 4.0);
    EXPECT_EQ(c.value(), kThreads * 2000u);
    EXPECT_EQ(per.value(0), kThreads * 1000u);
    EXPECT_EQ(per.value(1), kThreads * 1000u);
    EXPECT_EQ(per.value(2), 0u);
}

TEST(Exposition, WritesFamiliesSamplesAndHistograms) {
    metrics::Histogram h;
    h.observe(3ms);
    h.observe(3ms);
    // Longer than the last bound of 10 s, so it shows only in the +Inf line. Bucket lines are
    // cumulative: 0 up to 0.0025, 2 from 0.005 on, 3 at +Inf.
    h.observe(20s);
    metrics::Exposition out;
    out.family("requests_total", "counter", "Requests by route.\nSecond line \\ here.");
    out.sample("requests_total", {{"route", "/a\"b\\c\nd"}, {"status", "200"}}, 7);
    // The largest 64-bit value must print in full, and an empty label list must leave out the
    // braces.
    out.sample("requests_total", {}, 18446744073709551615u);
    out.family("took_seconds", "histogram", "Time taken.");
    out.histogram("took_seconds", {{"call", "token"}}, h);
    EXPECT_EQ(out.text(),
              "# HELP requests_total Requests by route.\\nSecond line \\\\ here.\n"
              "# TYPE requests_total counter\n"
              "requests_total{route=\"/a\\\"b\\\\c\\nd\",status=\"200\"} 7\n"
              "requests_total 18446744073709551615\n"
              "# HELP took_seconds Time taken.\n"
              "# TYPE took_seconds histogram\n"
              "took_seconds_bucket{call=\"token\",le=\"0.001\"} 0\n"
              "took_seconds_bucket{call=\"token\",le=\"0.0025\"} 0\n"
              "took_seconds_bucket{call=\"token\",le=\"0.005\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"0.01\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"0.025\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"0.05\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"0.1\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"0.25\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"0.5\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"1\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"2.5\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"5\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"10\"} 2\n"
              "took_seconds_bucket{call=\"token\",le=\"+Inf\"} 3\n"
              "took_seconds_sum{call=\"token\"} 20.006\n"
              "took_seconds_count{call=\"token\"} 3\n");
}

}  // namespace
