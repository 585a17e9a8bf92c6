/*
 * Formats an endpoint as text, unwrapping an IPv4-mapped IPv6 address first so that the bracket
 * test sees the final address family.
 */
#include "http/peer_address.hpp"

namespace http {

std::string peerAddress(const boost::asio::ip::tcp::endpoint& ep) {
    namespace ip = boost::asio::ip;
    auto address = ep.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    std::string host = address.to_string();
    if (address.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

}  // namespace http
