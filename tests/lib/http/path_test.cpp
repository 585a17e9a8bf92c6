#include "http/path.hpp"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
    const char* in;
    const char* want;
    const char* why;
};

TEST(CleanPath, Table) {
    const CleanCase cases[] = {
        {"", "/", "empty path is the root"},
        {"/", "/", "root stays"},
        {"api", "/api", "leading slash added"},
        {"/api//auth/profile", "/api/auth/profile", "repeated slashes folded"},
        {"/api/./auth", "/api/auth", "dot segment removed"},
        {"/api/../auth", "/auth", "dot-dot removes the segment before it"},
        {"/../../x", "/x", "dot-dot cannot climb above the root"},
        {"/api/", "/api/", "trailing slash kept"},
        {"/api/auth/..", "/api", "dot-dot at the end leaves no slash"},
        {"/api/auth/../", "/api/", "dot-dot with a slash keeps it"},
        {"//", "/", "only slashes"},
        {"/a/b/./../c//", "/a/c/", "mixed"},
        {"/%2e%2e/x", "/%2e%2e/x", "escaped dots are not dot segments"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.want) << c.why << " (" << c.in << ")";
}

TEST(Escaping, UnescapeRejectsBadEscapes) {
    EXPECT_EQ(http::unescapePath("/a%20b%2F"), "/a b/");
    EXPECT_EQ(http::unescapePath("/a+b"), "/a+b");
    EXPECT_FALSE(http::unescapePath("/a%zz"));
    EXPECT_FALSE(http::unescapePath("/a%2"));
    EXPECT_FALSE(http::unescapePath("%"));
}

TEST(Escaping, EscapePathKeepsPathBytes) {
    EXPECT_EQ(http::escapePath("/a b/c:d@e;f=g&h$+,~_.-"), "/a%20b/c:d@e;f=g&h$+,~_.-");
    EXPECT_EQ(http::escapePath("/\r\n?#%\xc3\xa9"), "/%0D%0A%3F%23%25%C3%A9");
}

TEST(Escaping, LocationSafeLeavesNoControlBytes) {
    // Escapes stay as they are; raw control bytes, blanks and stray "%" do not.
    EXPECT_EQ(http::locationSafe("/api/%0d%0aSet-Cookie:x=1"), "/api/%0d%0aSet-Cookie:x=1");
    EXPECT_EQ(http::locationSafe("/a\r\nb c%zz\"<>"), "/a%0D%0Ab%20c%25zz%22%3C%3E");
    EXPECT_EQ(http::locationSafe("/\xff"), "/%FF");
}

}  // namespace
