/*
 * Checks which addresses a browser may be sent back to after signing in. Lists of host names are
 * parsed into patterns, and the patterns are tried against single names; the parsed hosts then go
 * into a ReturnTo that judges whole addresses, side by side with one that has no hosts. The tests
 * run through tables, and a failing row prints its input.
 */
#include "oauth2/return_to.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HostList, ExactNamesAndSubdomainsOfADomain) {
    // Of the seven entries two are taken, in lower case and with "*." turned into the subdomains
    // flag. The other five, the empty one between two commas included, come back in refused as
    // they were written and in their order.
    const auto list = oauth2::parseHostList("apps.qel.edu,*.Lib.QEL.edu,,bad host,*.,a_b.qel.edu,*.*.qel.edu");
    ASSERT_EQ(list.hosts.size(), 2u);
    EXPECT_EQ(list.hosts[0].host, "apps.qel.edu");
    EXPECT_FALSE(list.hosts[0].subdomains);
    EXPECT_EQ(list.hosts[1].host, "lib.qel.edu");
    EXPECT_TRUE(list.hosts[1].subdomains);
    EXPECT_EQ(list.refused, (std::vector<std::string>{"", "bad host", "*.", "a_b.qel.edu", "*.*.qel.edu"}));

    struct Case {
        std::string_view host;
        bool exact, sub;
    } cases[] = {
        {"apps.qel.edu", true, false},     {"APPS.qel.EDU", true, false},      {"x.apps.qel.edu", false, true},
        {"a.b.apps.qel.edu", false, true}, {"evilapps.qel.edu", false, false}, {"apps.qel.edu.evil", false, false},
        {".apps.qel.edu", false, false},
    };
    // The flag replaces the exact match instead of widening it: with it set, apps.qel.edu itself
    // fails and only names below it pass, so no row has both columns true.
    const oauth2::HostPattern exact{"apps.qel.edu", false}, sub{"apps.qel.edu", true};
    for (const auto& c : cases) {
        EXPECT_EQ(exact.matches(c.host), c.exact) << c.host;
        EXPECT_EQ(sub.matches(c.host), c.sub) << c.host;
    }
}

TEST(ReturnTo, PathsAlwaysAndAbsoluteAddressesOnListedHostsOnly) {
    const oauth2::ReturnTo none;
    const oauth2::ReturnTo listed{.hosts = oauth2::parseHostList("apps.qel.edu,*.lib.qel.edu,localhost").hosts};
    const std::string longest = "https://apps.qel.edu/" + std::string(2048 - 21, 'a');
    struct Case {
        std::string value;
        bool withNone, withListed;
    } cases[] = {
        {"/grades?term=fall", true, true},
        {"//evil.example/", false, false},
        {"https://apps.qel.edu/grades?term=fall#top", false, true},
        {"https://apps.qel.edu", false, true},
        {"HTTPS://APPS.QEL.EDU:8443/x", false, true},
        {"https://search.lib.qel.edu/", false, true},
        {"https://lib.qel.edu/", false, false},  // the domain itself is not below it
        {"https://evil.example/", false, false},
        {"https://apps.qel.edu.evil.example/", false, false},
        {"http://apps.qel.edu/", false, false},  // plain http only on this machine
        {"http://localhost:3000/", false, true},
        {"https://user@apps.qel.edu/", false, false},
        {"https://evil.example@apps.qel.edu/", false, false},
        {"https://apps.qel.edu\\@evil.example/", false, false},
        {"https://apps.qel.edu%2Fevil.example/", false, false},
        {"https://apps.qel.edu:x/", false, false},
        {"https://apps.qel.edu/a b", false, false},
        {"https://apps.qel.edu/a\r\nSet-Cookie: x=y", false, false},
        {"https:///grades", false, false},
        {"javascript://apps.qel.edu/%0aalert(1)", false, false},
        {longest, false, true},
        {longest + "a", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(none.usable(c.value), c.withNone) << c.value;
        EXPECT_EQ(listed.usable(c.value), c.withListed) << c.value;
    }
    EXPECT_TRUE(listed.listedOrigin("https://apps.qel.edu"));
    // Browsers send the word "null" as the origin of a page that has none to show, so it must not
    // pass for a host.
    EXPECT_FALSE(listed.listedOrigin("null"));
    EXPECT_FALSE(listed.listedOrigin(""));
    EXPECT_FALSE(none.listedOrigin("https://apps.qel.edu"));
}

}  // namespace
