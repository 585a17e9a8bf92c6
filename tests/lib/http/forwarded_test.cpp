/*
 * Checks how the address of a client behind a proxy is found. A comma-separated list is parsed
 * into address ranges, and these decide whether the connecting peer may name another address in
 * its forwarded headers. If it may not, or names none that is valid, the peer's own address is the
 * result.
 */
#include "http/forwarded.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AddressRanges, AddressesAndCidrRangesOfBothFamilies) {
    const auto parsed = http::parseAddressRanges("10.0.0.0/8, 192.0.2.7,2001:db8::/32,::1,10.0.0.0/33,x,1.2.3.4/,,");
    ASSERT_EQ(parsed.ranges.size(), 4u);
    EXPECT_EQ(parsed.refused, (std::vector<std::string>{"10.0.0.0/33", "x", "1.2.3.4/"}));
    struct Case {
        std::string_view address;
        bool in;
    } cases[] = {
        {"10.1.2.3", true},   {"11.0.0.1", false},       {"192.0.2.7", true},
        {"192.0.2.8", false}, {"2001:db8:1::5", true},   {"2001:db9::1", false},
        {"::1", true},        {"::ffff:10.9.9.9", true}, {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases) {
        bool in = false;
        for (const auto& r : parsed.ranges) in = in || r.contains(c.address);
        EXPECT_EQ(in, c.in) << c.address;
    }
    // A /0 of one family is every address of it, and none of the other.
    const auto all4 = http::parseAddressRanges("0.0.0.0/0").ranges;
    EXPECT_TRUE(all4[0].contains("203.0.113.9"));
    EXPECT_FALSE(all4[0].contains("2001:db8::1"));
}

TEST(ClientAddress, TheLastForwardedAddressOnlyFromATrustedPeer) {
    const auto trusted = http::parseAddressRanges("127.0.0.1,10.0.0.0/8").ranges;
    struct Case {
        const char* why;
        std::string_view peer;
        std::vector<std::string_view> forwarded;
        std::string client;
    } cases[] = {
        {"no proxy", "203.0.113.9:5000", {}, "203.0.113.9"},
        {"a trusted proxy", "10.0.0.2:5000", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
        {"the last of several headers", "127.0.0.1:5000", {"198.51.100.1", "203.0.113.9"}, "203.0.113.9"},
        {"an untrusted peer forwards nothing", "198.51.100.7:5000", {"203.0.113.9"}, "198.51.100.7"},
        {"a trusted proxy without the header", "10.0.0.2:5000", {}, "10.0.0.2"},
        {"a forwarded value that is no address", "10.0.0.2:5000", {"203.0.113.9, evil\r\nx"}, "10.0.0.2"},
        {"IPv6 peer", "[2001:db8::5]:443", {}, "2001:db8::5"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::clientAddress(c.peer, c.forwarded, trusted), c.client) << c.why;
}

}  // namespace
