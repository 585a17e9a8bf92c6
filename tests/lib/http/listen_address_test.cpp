/*
 * Checks how listen addresses are split into an interface and a port, and how bad ones are
 * refused. One table feeds http::parseListenAddress; each row either names the expected interface
 * and port or, with port -1, the exact error text. Nothing is bound or resolved over the network
 * here.
 */
#include "http/listen_address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseListenAddress, HostAndPort) {
    struct Case {
        const char* address;
        const char* ip;  // empty: every interface
        int port;        // -1: refused with error
        const char* error;
    };
    const Case cases[] = {
        {":8080", "", 8080, ""},
        {":0", "", 0, ""},
        {":65535", "", 65535, ""},
        {"[]:80", "", 80, ""},
        {"127.0.0.1:80", "127.0.0.1", 80, ""},
        {"localhost:80", "127.0.0.1", 80, ""},
        {"[::1]:443", "::1", 443, ""},
        {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1, ""},
        {"8080", "", -1, "address 8080: missing port in address"},
        {"", "", -1, "address : missing port in address"},
        {":65536", "", -1, "address 65536: invalid port"},
        {":70000", "", -1, "address 70000: invalid port"},
        {":-1", "", -1, "address -1: invalid port"},
        {":+1", "", -1, "address +1: invalid port"},
        {": 1", "", -1, "address  1: invalid port"},
        {"127.0.0.1:", "", -1, "address : invalid port"},
        {"127.0.0.1:8o", "", -1, "address 8o: invalid port"},
        {":99999999999999999999", "", -1, "address 99999999999999999999: invalid port"},
        {"::1:80", "", -1, "address ::1:80: bad host"},
        {"[::1:80", "", -1, "address [::1:80: bad host"},
        {"::1]:80", "", -1, "address ::1]:80: bad host"},
        {"example.com:80", "", -1, "host example.com: not an IP address or localhost"},
        {"LOCALHOST:80", "", -1, "host LOCALHOST: not an IP address or localhost"},
        {"[127.0.0.1:80", "", -1, "address [127.0.0.1:80: bad host"},
        {"[example]:80", "", -1, "host example: not an IP address or localhost"},
        {"1.2.3:80", "", -1, "host 1.2.3: not an IP address or localhost"},
        {"example.com:x", "", -1, "address x: invalid port"},
    };
    for (const auto& c : cases) {
        auto got = http::parseListenAddress(c.address);
        if (c.port < 0) {
            // An address accepted by mistake compares as "parsed", which equals no expected error,
            // so the row fails without calling error() on a value.
            EXPECT_EQ(got ? "parsed" : got.error(), c.error) << c.address;
            continue;
        }
        ASSERT_TRUE(got) << c.address << ": " << got.error();
        // A missing ip stands for every interface and is compared as "", the way the table writes
        // it.
        EXPECT_EQ(got->ip ? got->ip->to_string() : "", c.ip) << c.address;
        EXPECT_EQ(got->port, c.port) << c.address;
    }
}

}  // namespace
