/*
 * Pins the exact text that the orm functions produce: SELECT and INSERT statements with numbered
 * placeholders, the logged and the sent form of a value, and a statement with its parameters
 * written in for the log. The tests call these functions directly and compare whole strings,
 * mostly from tables of cases, without opening a database. The fixture fixes the time zone before
 * each test, because the logged form of a time depends on it while the sent form is in UTC.
 */
#include "orm/statement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using namespace std::chrono;

// 2024-03-05 06:07:08 UTC plus the given fraction.
record::Time at(nanoseconds fraction) {
    // The sum counts in nanoseconds. The explicit cast is needed when record::Time is coarser, as
    // chrono has no implicit conversion that loses precision; what does not fit is cut off.
    return time_point_cast<record::Time::duration>(sys_days{year{2024} / 3 / 5} + hours(6) + minutes(7) + seconds(8) +
                                                   fraction);
}

class Statement : public ::testing::Test {
protected:
    // Logged times are local; two hours east of UTC here.
    void SetUp() override {
        // POSIX counts this offset westwards, so "-02" means two hours ahead of UTC. The last
        // argument makes it replace a TZ that is already set.
        setenv("TZ", "XYZ-02", 1);
        // Makes the C library take up the new TZ now, as not every conversion to local time is
        // bound to read it again.
        tzset();
    }
};

// An empty softDelete or order leaves out its clause, as the last case of SelectFirst shows.
struct SelectCase {
    const char* why;
    std::vector<std::string> conditions;
    const char* softDelete;
    const char* order;
    const char* sql;
};

// LIMIT is a parameter too and takes the number after those of the conditions: one placeholder in
// the first condition and two in the second make it $4, and with no condition it is $1.
TEST_F(Statement, SelectFirst) {
    const SelectCase cases[] = {
        {"the lookup by e-mail",
         {"qel_email = ?"},
         "deleted_at",
         "id",
         R"(SELECT * FROM "students" WHERE qel_email = $1 AND "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT $2)"},
        {"conditions joined, placeholders counted across them",
         {"a = ?", "b > ? AND c < ?"},
         "deleted_at",
         "id",
         R"(SELECT * FROM "students" WHERE a = $1 AND b > $2 AND c < $3 AND "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT $4)"},
        {"no condition of the caller",
         {},
         "deleted_at",
         "id",
         R"(SELECT * FROM "students" WHERE "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT $1)"},
        {"no soft delete, no key", {"a = ?"}, "", "", R"(SELECT * FROM "students" WHERE a = $1 LIMIT $2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orm::selectFirst("students", c.conditions, c.softDelete, c.order), c.sql) << c.why;
    }
}

TEST_F(Statement, Insert) {
    const std::vector<std::string_view> columns{"id",         "created_at", "updated_at",  "deleted_at",    "name",
                                                "qel_net_id", "qel_email",  "profile_pic", "verified_email"};
    EXPECT_EQ(
        orm::insertReturning("students", columns, "id"),
        R"(INSERT INTO "students" ("id","created_at","updated_at","deleted_at","name","qel_net_id","qel_email","profile_pic","verified_email") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING "id")");
    // A double quote inside an identifier is written twice, in table and column names alike, so
    // that it does not end the quoted name.
    const std::vector<std::string_view> odd{R"(a"b)"};
    EXPECT_EQ(orm::insertReturning(R"(we"ird)", odd, "id"),
              R"(INSERT INTO "we""ird" ("a""b") VALUES ($1) RETURNING "id")");
}

// One value in its two forms: logged is an SQL literal with quotes, sent is the bare text. Null
// and the empty string are both sent as "", so that text alone does not tell them apart.
struct ValueCase {
    orm::Value value;
    const char* logged;
    const char* sent;
};

TEST_F(Statement, Values) {
    // Logged fractions stop at milliseconds and sent ones at microseconds, both cut and not
    // rounded, with trailing zeros dropped: 120ms gives .12, and 999999us is logged as .999. The
    // last case adds two hours to 23:00 on the last day of 9999, so its logged year has five
    // digits.
    const ValueCase cases[] = {
        {std::string("o'brien"), "'o''brien'", "o'brien"},
        {std::string(""), "''", ""},
        {nullptr, "NULL", ""},
        {true, "true", "true"},
        {false, "false", "false"},
        {std::int64_t{-42}, "-42", "-42"},
        {std::uint64_t{18446744073709551615ULL}, "18446744073709551615", "18446744073709551615"},
        {at(0ns), "'2024-03-05 08:07:08'", "2024-03-05 06:07:08+00"},
        {at(120ms), "'2024-03-05 08:07:08.12'", "2024-03-05 06:07:08.12+00"},
        {at(5ms), "'2024-03-05 08:07:08.005'", "2024-03-05 06:07:08.005+00"},
        {at(123456789ns), "'2024-03-05 08:07:08.123'", "2024-03-05 06:07:08.123456+00"},
        {record::Time{sys_days{year{1} / 1 / 1} + 12h}, "'0001-01-01 14:00:00'", "0001-01-01 12:00:00+00"},
        {record::Time{sys_days{year{9999} / 12 / 31} + 23h + 999999us}, "'10000-01-01 01:00:00.999'",
         "9999-12-31 23:00:00.999999+00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orm::literal(c.value), c.logged);
        EXPECT_EQ(orm::wireText(c.value), c.sent);
    }
}

TEST_F(Statement, Explain) {
    std::vector<orm::Value> ten;
    for (std::int64_t i = 1; i <= 10; ++i) ten.emplace_back(i * 100);
    // With two values here, $3 is past the end and $0 lies before the first parameter, so explain
    // leaves both as they stand, as it does a "$" with no number.
    const std::vector<orm::Value> two{std::string("a'b"), std::int64_t{1}};
    struct Case {
        const char* sql;
        const std::vector<orm::Value>* params;
        const char* logged;
    } cases[] = {
        {R"(SELECT * FROM "students" WHERE qel_email = $1 AND "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT $2)",
         &two,
         R"(SELECT * FROM "students" WHERE qel_email = 'a''b' AND "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT 1)"},
        {"VALUES ($1,$10,$2)", &ten, "VALUES (100,1000,200)"},
        {"$3 and $0 are no parameters here, nor is $", &two, "$3 and $0 are no parameters here, nor is $"},
    };
    for (const auto& c : cases) EXPECT_EQ(orm::explain(c.sql, *c.params), c.logged);
}

}  // namespace
