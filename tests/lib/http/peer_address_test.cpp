#include "http/peer_address.hpp"

#include <gtest/gtest.h>

namespace {

// An IPv4 client of the dual-stack listener is named by its IPv4 address.
TEST(PeerAddress, IpAndPort) {
    namespace ip = boost::asio::ip;
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1:5000"},
        {"::ffff:192.0.2.7", "192.0.2.7:5000"},
        {"::1", "[::1]:5000"},
        {"2001:db8::1", "[2001:db8::1]:5000"},
        {"::", "[::]:5000"},
    };
    for (const auto& [address, text] : cases)
        EXPECT_EQ(http::peerAddress(ip::tcp::endpoint(ip::make_address(address), 5000)), text) << address;
}

}  // namespace
