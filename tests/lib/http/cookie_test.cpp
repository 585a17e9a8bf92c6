/*
 * Looks up one cookie name in lists of Cookie header values, and checks that the single-value
 * lookup gives the first of the values found, or nothing when there are none.
 */
#include <gtest/gtest.h>

#include "http/cookie.hpp"

namespace {

TEST(CookieValues, EveryValueOfTheNameInOrder) {
    // "a=" counts as an empty value, while a bare "a" gives none. Names are compared with their
    // case, and quotes around a value are taken off.
    struct Case {
        std::vector<std::string_view> headers;
        std::vector<std::string_view> want;
    } cases[] = {
        {{}, {}},
        {{"a=1"}, {"1"}},
        {{"b=2; a=1; a=3"}, {"1", "3"}},
        {{"a=1", "c=x;a=2"}, {"1", "2"}},
        {{" a = \"q\" ; a="}, {"q", ""}},
        {{"aa=1; A=2; a"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::cookieValues(c.headers, "a"), c.want);
        auto first = http::cookieValue(c.headers, "a");
        EXPECT_EQ(first.has_value(), !c.want.empty());
        if (first) {
            EXPECT_EQ(*first, c.want.front());
        }
    }
}

}  // namespace
