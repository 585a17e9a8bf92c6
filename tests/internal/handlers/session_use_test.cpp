// The bookkeeping of the use of sessions for the idle time-out, on a fake
// clock: how often a session's use is written, how the writes are
// batched, and the bound on what is remembered.

#include <gtest/gtest.h>

#include "internal/handlers/sessionUse.hpp"

namespace {

using namespace std::chrono_literals;
using handlers::SessionUse;
using handlers::TokenHash;

TokenHash hashOf(unsigned char n) {
    TokenHash h{};
    h.fill(n);
    return h;
}

SessionUse useEvery(std::chrono::seconds interval, std::size_t capacity = SessionUse::kCapacity) {
    return SessionUse(
        interval, [](std::vector<TokenHash>) -> net::Task<void> { co_return; }, capacity);
}

TEST(SessionUse, TheIntervalIsATenthOfTheTimeOutAndAMinuteAtLeast) {
    const std::pair<std::chrono::seconds, std::chrono::seconds> cases[] = {
        {300s, 60s}, {600s, 60s}, {601s, 60s}, {1200s, 120s}, {43200s, 4320s}};
    for (const auto& [timeout, want] : cases) EXPECT_EQ(SessionUse::intervalFor(timeout), want) << timeout.count();
}

TEST(SessionUse, EachSessionIsWrittenOnceAnIntervalAndTheWritesGoTogetherOnceASecond) {
    SessionUse use = useEvery(60s);
    const SessionUse::Steady::time_point t0{1000s};
    const TokenHash a = hashOf(1), b = hashOf(2);
    EXPECT_TRUE(use.note(a, t0)) << "the first use here is written";
    EXPECT_FALSE(use.note(a, t0 + 59s));
    EXPECT_TRUE(use.note(b, t0 + 1ms));
    EXPECT_EQ(use.take(t0 + 2ms), (std::vector{a, b})) << "one batch";
    EXPECT_TRUE(use.note(a, t0 + 60s)) << "an interval later";
    EXPECT_EQ(use.take(t0 + 60s + 500ms), std::vector<TokenHash>{a});
    EXPECT_TRUE(use.note(b, t0 + 61s));
    EXPECT_EQ(use.take(t0 + 61s), std::vector<TokenHash>{}) << "less than a second after the last batch";
    EXPECT_EQ(use.take(t0 + 61s + 500ms), std::vector<TokenHash>{b});
    EXPECT_EQ(use.take(t0 + 70s), std::vector<TokenHash>{}) << "nothing queued";
}

TEST(SessionUse, AtCapacityItForgetsWhatIsDueAnywayThenEverything) {
    SessionUse use = useEvery(60s, 8);
    const SessionUse::Steady::time_point t0{1000s};
    for (unsigned char n = 0; n < 4; ++n) EXPECT_TRUE(use.note(hashOf(n), t0));
    for (unsigned char n = 4; n < 8; ++n) EXPECT_TRUE(use.note(hashOf(n), t0 + 30s));
    // The first four are an interval old: forgotten to make room, which
    // changes nothing, as their next use is written anyway.
    EXPECT_TRUE(use.note(hashOf(8), t0 + 60s));
    EXPECT_FALSE(use.note(hashOf(4), t0 + 61s)) << "still remembered";
    for (unsigned char n = 9; n < 12; ++n) EXPECT_TRUE(use.note(hashOf(n), t0 + 62s));
    // Full of recent ones: all are forgotten, and each writes again once.
    EXPECT_TRUE(use.note(hashOf(12), t0 + 63s));
    EXPECT_TRUE(use.note(hashOf(4), t0 + 64s));
    EXPECT_FALSE(use.note(hashOf(4), t0 + 65s));
}

}  // namespace
