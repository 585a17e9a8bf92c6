#include "net/idle_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Time that moves only when a test moves it.
struct FakeClock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    static constexpr bool is_steady = true;
    static time_point now() { return current; }
    static inline time_point current{};
};

// A loop is a number; a connection knows its loop and can be told to fail
// its move or to look closed.
struct FakeConn {
    int id;
    int loop;
    bool movable = true;
    bool open = true;

    bool on(int l) const { return loop == l; }
    bool moveTo(int l) {
        if (!movable) return false;
        loop = l;
        return true;
    }
    bool alive() const { return open; }
};

using Pool = net::IdlePool<FakeConn, FakeClock>;

struct IdlePoolTest : ::testing::Test {
    void SetUp() override { FakeClock::current = {}; }

    static std::unique_ptr<FakeConn> conn(int id, int loop = 0, bool movable = true, bool open = true) {
        return std::make_unique<FakeConn>(FakeConn{id, loop, movable, open});
    }

    // put, expecting the ids of what the pool gave back.
    static std::vector<int> put(Pool& pool, const std::string& key, std::unique_ptr<FakeConn> c) {
        std::vector<int> ids;
        for (auto& d : pool.put(key, std::move(c))) ids.push_back(d->id);
        return ids;
    }

    // The id taken (0 for none); dropped collects what the pool let go.
    int take(Pool& pool, const std::string& key, int loop, std::size_t tries = SIZE_MAX) {
        auto c = pool.take(key, loop, tries, [&](std::unique_ptr<FakeConn> d) { dropped.push_back(d->id); });
        if (c) {
            EXPECT_EQ(c->loop, loop) << "taken, yet not on the taker's loop";
        }
        return c ? c->id : 0;
    }

    std::vector<int> dropped;
};

TEST_F(IdlePoolTest, KeepsNoMoreThanItsLimitsPerKeyAndInAll) {
    Pool pool({.perKey = 2, .total = 3, .expiry = 0ms});
    EXPECT_TRUE(put(pool, "a", conn(1)).empty());
    EXPECT_TRUE(put(pool, "a", conn(2)).empty());
    EXPECT_EQ(put(pool, "a", conn(3)), std::vector{3}) << "past the limit for one key";
    EXPECT_TRUE(put(pool, "b", conn(4)).empty());
    EXPECT_EQ(put(pool, "c", conn(5)), std::vector{5}) << "past the limit in all";
    EXPECT_EQ(pool.size(), 3u);
    EXPECT_EQ(take(pool, "a", 0), 2);
    EXPECT_TRUE(put(pool, "c", conn(6)).empty()) << "a slot taken is free again";
    EXPECT_EQ(take(pool, "missing", 0), 0);
    EXPECT_TRUE(dropped.empty());

    Pool none({.perKey = 0, .total = 0, .expiry = 0ms});
    EXPECT_EQ(put(none, "", conn(7)), std::vector{7});
}

TEST_F(IdlePoolTest, ClosesWhatIdledPastTheLimitAndNeverHandsItOut) {
    Pool pool({.perKey = 8, .total = 8, .expiry = 90s});
    put(pool, "a", conn(1));
    FakeClock::current += 60s;
    put(pool, "a", conn(2));
    put(pool, "b", conn(3));
    FakeClock::current += 30s;  // 1 is 90 s idle: expired; 2 and 3 are 30 s idle
    EXPECT_EQ(take(pool, "a", 0), 2);
    EXPECT_EQ(dropped, std::vector{1});
    EXPECT_EQ(take(pool, "a", 0), 0);

    FakeClock::current += 59s;  // 3 at 89 s: still kept; a put expires every key
    EXPECT_TRUE(put(pool, "a", conn(4)).empty());
    FakeClock::current += 1s;
    EXPECT_EQ(put(pool, "a", conn(5)), std::vector{3});
    EXPECT_EQ(pool.size(), 2u);

    Pool forever({.perKey = 1, .total = 1, .expiry = 0ms});
    put(forever, "", conn(6));
    FakeClock::current += 24h * 365;
    EXPECT_EQ(take(forever, "", 0), 6) << "a zero expiry keeps them";
}

TEST_F(IdlePoolTest, PrefersTheMostRecentOfTheCallersLoopElseTheMostRecentOfAny) {
    Pool pool({.perKey = 8, .total = 8, .expiry = 0ms});
    put(pool, "a", conn(1, 1));
    put(pool, "a", conn(2, 2));
    put(pool, "a", conn(3, 1));
    put(pool, "a", conn(4, 2));
    EXPECT_EQ(take(pool, "a", 1), 3);
    EXPECT_EQ(take(pool, "a", 1), 1);
    EXPECT_EQ(take(pool, "a", 1), 4) << "none of loop 1 left: the most recent, moved over";
    EXPECT_EQ(take(pool, "a", 2), 2);
    EXPECT_EQ(take(pool, "a", 2), 0);
}

TEST_F(IdlePoolTest, DropsWhatFailsToMoveOrLooksClosedAndTriesTheNext) {
    Pool pool({.perKey = 8, .total = 8, .expiry = 0ms});
    put(pool, "a", conn(1, 2));
    put(pool, "a", conn(2, 2, /*movable=*/false));
    put(pool, "a", conn(3, 1, true, /*open=*/false));
    EXPECT_EQ(take(pool, "a", 1), 1);
    EXPECT_EQ(dropped, (std::vector{3, 2}));

    // The tries bound how many are looked at, the one handed out included.
    put(pool, "a", conn(4, 1));
    put(pool, "a", conn(5, 1, true, false));
    put(pool, "a", conn(6, 1, true, false));
    dropped.clear();
    std::size_t tries = 2;
    auto none = pool.take("a", 1, tries, [&](std::unique_ptr<FakeConn> d) { dropped.push_back(d->id); });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(dropped, (std::vector{6, 5}));
    EXPECT_EQ(take(pool, "a", 1, 1), 4);
}

TEST_F(IdlePoolTest, LooksAtAConnectionOnlyOnceItHasIdledForTheProbeTime) {
    // One the peer closed is found out when it idled for the probe time,
    // and handed out as it is when it idled for less: it answered so
    // recently that a look would see what it saw then.
    struct Case {
        const char* name;
        std::chrono::milliseconds probeAfter, idled;
        int taken;
        std::vector<int> dropped;
    };
    const Case cases[] = {
        {"no probe time: always looked at", 0ms, 0ms, 1, {2}},
        {"idle for less", 5ms, 4ms, 2, {}},
        {"idle for just the probe time", 5ms, 5ms, 1, {2}},
        {"idle for longer", 5ms, 60s, 1, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock::current = {};
        dropped.clear();
        Pool pool({.perKey = 8, .total = 8, .expiry = 0ms, .probeAfter = c.probeAfter});
        put(pool, "a", conn(1));
        put(pool, "a", conn(2, 0, true, /*open=*/false));
        FakeClock::current += c.idled;
        EXPECT_EQ(take(pool, "a", 0), c.taken);
        EXPECT_EQ(dropped, c.dropped);
    }
}

}  // namespace
