#pragma once
// How a peer is named in the request and in the log: "ip:port".

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace http {

// An IPv4 client of the dual-stack listener as its IPv4 address, an IPv6
// one in brackets.
std::string peerAddress(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http
