#include "http/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Reservations against a budget of 1 MiB that already holds `used`: large
// requests stop at three quarters, small ones may take the last quarter,
// and nothing passes the whole; a refusal takes nothing and is counted.
TEST(Budget, ReservesWithinTheLimitAndKeepsTheLastQuarterForSmallRequests) {
    constexpr std::size_t kMiB = 1u << 20, kQuarter = kMiB / 4;
    struct Case {
        std::string why;
        std::size_t used, n, total;
        bool taken;
    };
    const Case cases[] = {
        {"a large request below three quarters", 0, 3 * kQuarter, 3 * kQuarter, true},
        {"a large request past three quarters", 3 * kQuarter - 10, 11, http::kSmallRequest + 1, false},
        {"a small request past three quarters", 3 * kQuarter, kQuarter, http::kSmallRequest, true},
        {"a small request past the whole", kMiB - 10, 11, 11, false},
        {"more than the whole at once", 0, kMiB + 1, http::kSmallRequest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        http::Budget budget(kMiB);
        budget.take(c.used);
        EXPECT_EQ(budget.reserve(c.n, c.total), c.taken);
        EXPECT_EQ(budget.used(), c.used + (c.taken ? c.n : 0));
        EXPECT_EQ(budget.refusals(), c.taken ? 0u : 1u);
        budget.release(budget.used());
        EXPECT_EQ(budget.used(), 0u);
    }
}

TEST(Budget, TellsOfShedConnectionsOnceEveryTenSeconds) {
    http::Budget budget(1u << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(budget.noteShed(2, start));
    EXPECT_FALSE(budget.noteShed(1, start + std::chrono::seconds(9)));
    EXPECT_TRUE(budget.noteShed(1, start + std::chrono::seconds(10)));
    EXPECT_EQ(budget.shed(), 4u);
}

}  // namespace
