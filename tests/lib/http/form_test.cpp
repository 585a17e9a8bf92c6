/*
 * Looks up one name in a query string and compares the decoded value, over a table of escapes,
 * repeated names and malformed pairs.
 */
#include "http/form.hpp"

#include <gtest/gtest.h>

namespace {

TEST(QueryValue, Table) {
    struct Case {
        const char* query;
        const char* name;
        const char* want;
        const char* why;
    };
    // An absent name and an empty value both give "", so the result does not tell them apart. A
    // malformed pair is passed over without ending the search: in "code=%zz&code=ok" the second
    // pair answers.
    const Case cases[] = {
        {"state=abc&code=4%2F0Ab", "code", "4/0Ab", "escapes decoded"},
        {"state=a+b", "state", "a b", "plus is a blank"},
        {"state=1&state=2", "state", "1", "first value counts"},
        {"code=", "code", "", "empty value"},
        {"code", "code", "", "name without ="},
        {"other=1", "code", "", "absent name"},
        {"", "code", "", "empty query"},
        {"code=a;b&code=c", "code", "c", "pair with ; skipped"},
        {"code=%zz&code=ok", "code", "ok", "bad escape skipped"},
        {"co%64e=x", "code", "x", "escaped name"},
        {"&&code=x&", "code", "x", "empty pairs"},
        {"code=a=b", "code", "a=b", "value holds ="},
        {"%=1&code=2", "code", "2", "bad escape in a name skipped"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::queryValue(c.query, c.name), c.want) << c.why;
}

}  // namespace
