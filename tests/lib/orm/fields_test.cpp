/*
 * Checks how text sent by the server becomes C++ values. One test covers timestamps alone, through
 * parseTimestamp; the other writes columns into a local row through slots, each of which pairs a
 * column name and a kind with a pointer to a member. The assignments share that row and run in
 * order, so some checks rest on what an earlier one stored.
 */
#include "orm/fields.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

record::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = 0ns) {
    return time_point_cast<record::Time::duration>(sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) +
                                                   seconds(s) + frac);
}

// The offset is subtracted to reach UTC: 06:07:08+05:30 becomes 00:37:08, and 12:00:00-00:53:28
// becomes 12:53:28. A missing offset counts as UTC. Impossible dates, infinity, BC years and the
// ISO form with T and Z give no value.
TEST(Fields, ParsesTheServersTimes) {
    const struct {
        const char* text;
        std::optional<record::Time> time;
    } cases[] = {
        {"2024-03-05 06:07:08+00", utc(2024, 3, 5, 6, 7, 8)},
        {"2024-03-05 06:07:08.123456+00", utc(2024, 3, 5, 6, 7, 8, 123456us)},
        {"2024-03-05 06:07:08.5+02", utc(2024, 3, 5, 4, 7, 8, 500ms)},
        {"2024-03-05 06:07:08+05:30", utc(2024, 3, 5, 0, 37, 8)},
        {"1883-11-18 12:00:00-00:53:28", utc(1883, 11, 18, 12, 53, 28)},
        {"2024-03-05 06:07:08", utc(2024, 3, 5, 6, 7, 8)},
        {"2024-02-30 06:07:08+00", std::nullopt},
        {"infinity", std::nullopt},
        {"2024-03-05 06:07:08+00 BC", std::nullopt},
        {"2024-03-05T06:07:08Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(orm::parseTimestamp(c.text), c.time) << c.text;
}

TEST(Fields, AssignsColumnText) {
    struct Row {
        std::string text = "old";
        bool flag = true;
        std::uint64_t number = 7;
        record::NullTime deleted{utc(2024, 1, 1, 0, 0, 0), true};
    } row;
    orm::detail::Slot text{"t", orm::detail::Kind::Text, &row.text};
    orm::detail::Slot flag{"f", orm::detail::Kind::Bool, &row.flag};
    orm::detail::Slot number{"n", orm::detail::Kind::Uint64, &row.number};
    orm::detail::Slot deleted{"d", orm::detail::Kind::NullTime, &row.deleted};

    // The length is passed separately, so a NUL byte inside the value does not cut it short.
    EXPECT_TRUE(orm::assign(text, "a\0b", 3));
    EXPECT_EQ(row.text, std::string("a\0b", 3));
    EXPECT_TRUE(orm::assign(text, nullptr, 0));
    EXPECT_EQ(row.text, std::string("a\0b", 3)) << "NULL leaves a text as it was";
    EXPECT_TRUE(orm::assign(flag, "f", 1));
    EXPECT_FALSE(row.flag);
    EXPECT_EQ(orm::assign(flag, "yes", 3).error().text, "cannot read column \"f\" as a boolean");
    // The largest 64-bit value, 2^64 - 1, must still fit.
    EXPECT_TRUE(orm::assign(number, "18446744073709551615", 20));
    EXPECT_EQ(row.number, 18446744073709551615ULL);
    EXPECT_FALSE(orm::assign(number, "-1", 2));
    // Unlike a text, a nullable time is reset by NULL, so the earlier valid date does not survive.
    EXPECT_TRUE(orm::assign(deleted, nullptr, 0));
    EXPECT_EQ(row.deleted, record::NullTime{});
    EXPECT_TRUE(orm::assign(deleted, "2024-03-05 06:07:08+00", 22));
    EXPECT_EQ(row.deleted, (record::NullTime{utc(2024, 3, 5, 6, 7, 8), true}));
}

}  // namespace
