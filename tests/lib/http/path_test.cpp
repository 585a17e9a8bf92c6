/*
 * Checks the path helpers: cleaning, escaping, decoding and making a Location value fit for a
 * header. Tables pin single results. Beyond those, each shortcut that answers without building a
 * string (isCleanPath, needsEscaping, unescapesTo) is compared with the function that does the
 * full work, so a change to one side alone shows up here.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Every string of up to seven bytes from those that cleaning cares about:
// the quick answer must agree with the full cleaning on each.
TEST(CleanPath, IsCleanPathAgreesWithCleaning) {
    constexpr std::string_view kBytes = "/.a%";
    std::vector<std::string> paths{""};
    // Each round appends every byte of kBytes to the strings made in the round before, which lie
    // in [begin, end). Seven rounds give 1 + 4 + 16 + ... + 16384 = 21845 paths, the empty one
    // included.
    for (std::size_t begin = 0, length = 0; length < 7; ++length) {
        std::size_t end = paths.size();
        // Indexes are used because push_back may move the vector's storage, which would break
        // iterators and references into it.
        for (std::size_t i = begin; i < end; ++i)
            for (char c : kBytes) paths.push_back(paths[i] + c);
        begin = end;
    }
    for (const auto& p : paths) {
        std::string clean = http::cleanPath(p);
        // ASSERT stops at the first mismatch instead of printing thousands; the path printed is
        // then among the shortest that fail.
        ASSERT_EQ(http::isCleanPath(p), clean == p) << p;
        // Cleaning twice must change nothing more, or a redirect to a cleaned path could lead to
        // another redirect.
        ASSERT_EQ(http::cleanPath(clean), clean) << p;
        ASSERT_TRUE(http::isCleanPath(clean)) << p;
    }
    // Dots count just when they are the whole segment: "..c" and "..." are ordinary names.
    for (const char* p : {"/", "/api", "/api/", "/api/auth/profile", "/a.b/..c/.../", "/%2e%2e/"})
        EXPECT_TRUE(http::isCleanPath(p)) << p;
    for (const char* p : {"", "api", "//", "/api//auth", "/a/../b", "/a/./b", "/a/.", "/a/..", "/api/auth/."})
        EXPECT_FALSE(http::isCleanPath(p)) << p;
}

TEST(Escaping, NeedsEscapingAgreesWithEscaping) {
    for (int c = 0; c < 256; ++c) {
        // Building the string from a count and a byte keeps the zero byte, which would end a C
        // string.
        std::string path = "/a" + std::string(1, static_cast<char>(c)) + "b";
        EXPECT_EQ(http::needsEscaping(path), http::escapePath(path) != path) << c;
    }
    EXPECT_FALSE(http::needsEscaping(""));
}

// A malformed escape equals nothing, not even the same text: "/a%2" against "/a%2" is false. The
// full decoding must give the same verdict, with a failed decode counting as unequal.
TEST(Escaping, UnescapesToComparesWithoutDecoding) {
    struct Case {
        std::string_view escaped, decoded;
        bool equal;
    } cases[] = {
        {"", "", true},           {"/a%2Fb", "/a/b", true},
        {"/a%2fb", "/a/b", true}, {"/pro%66ile", "/profile", true},
        {"/a%20b", "/a b", true}, {"/a%2Fb", "/a%2Fb", false},
        {"/a%2Fb", "/a/", false}, {"/a%2Fb", "/a/bc", false},
        {"/a%2", "/a%2", false},  {"/a%zz", "/a%zz", false},
        {"/ab%", "/ab%", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::unescapesTo(c.escaped, c.decoded), c.equal) << c.escaped << " " << c.decoded;
        auto decoded = http::unescapePath(c.escaped);
        EXPECT_EQ(decoded && *decoded == c.decoded, c.equal) << c.escaped;
    }
}

TEST(Escaping, UnescapeRejectsBadEscapes) {
    EXPECT_EQ(http::unescapePath("/a%20b%2F"), "/a b/");
    // A plus sign stays as it is; it stands for a blank in form data, not in a path.
    EXPECT_EQ(http::unescapePath("/a+b"), "/a+b");
    EXPECT_FALSE(http::unescapePath("/a%zz"));
    EXPECT_FALSE(http::unescapePath("/a%2"));
    EXPECT_FALSE(http::unescapePath("%"));
}

TEST(Escaping, EscapePathKeepsPathBytes) {
    EXPECT_EQ(http::escapePath("/a b/c:d@e;f=g&h$+,~_.-"), "/a%20b/c:d@e;f=g&h$+,~_.-");
    // A "%" is escaped too, since the input is taken as decoded text. Bytes above ASCII are
    // escaped one by one, so a two-byte UTF-8 character becomes "%C3%A9".
    EXPECT_EQ(http::escapePath("/\r\n?#%\xc3\xa9"), "/%0D%0A%3F%23%25%C3%A9");
}

TEST(Escaping, LocationSafeLeavesNoControlBytes) {
    // Escapes stay as they are; raw control bytes, blanks and stray "%" do not.
    EXPECT_EQ(http::locationSafe("/api/%0d%0aSet-Cookie:x=1"), "/api/%0d%0aSet-Cookie:x=1");
    // "%zz" is no valid escape, so its percent sign becomes "%25"; a valid "%0d" would be left
    // alone, even in lower case.
    EXPECT_EQ(http::locationSafe("/a\r\nb c%zz\"<>"), "/a%0D%0Ab%20c%25zz%22%3C%3E");
    EXPECT_EQ(http::locationSafe("/\xff"), "/%FF");
}

}  // namespace
