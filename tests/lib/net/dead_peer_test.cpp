/*
 * Checks how net::keepaliveWithin splits a time limit into keepalive settings, and that a limit of
 * zero yields none.
 */
#include "net/dead_peer.hpp"

#include <gtest/gtest.h>

namespace {

TEST(KeepaliveWithin, Table) {
    // In the rows from 4 s to a day, idle + interval * count equals the limit: 30 s gives 15 + 3 *
    // 5, and 10 s gives 7 + 3 * 1. userTimeoutMs is the limit in milliseconds, capped at a day.
    struct Case {
        int within;
        int idle, interval, count, userTimeoutMs;
        const char* why;
    } cases[] = {
        {30, 15, 5, 3, 30'000, "silence, then three probes: the whole time given"},
        {10, 7, 1, 3, 10'000, "probes a second apart at least"},
        {4, 1, 1, 3, 4'000, "the shortest time the probes can take"},
        {1, 1, 1, 3, 1'000, "shorter: the probes take 4 s, sent data still fails after 1"},
        {3600, 1800, 600, 3, 3'600'000, "an hour"},
        {100'000, 43'200, 14'400, 3, 86'400'000, "a day at most, within the kernel's bounds"},
    };
    for (const Case& c : cases) {
        auto k = net::keepaliveWithin(std::chrono::seconds(c.within));
        ASSERT_TRUE(k) << c.why;
        EXPECT_EQ(k->idleSeconds, c.idle) << c.why;
        EXPECT_EQ(k->intervalSeconds, c.interval) << c.why;
        EXPECT_EQ(k->count, c.count) << c.why;
        EXPECT_EQ(k->userTimeoutMs, c.userTimeoutMs) << c.why;
    }
    EXPECT_FALSE(net::keepaliveWithin(std::chrono::seconds(0))) << "zero leaves the kernel's";
}

}  // namespace
