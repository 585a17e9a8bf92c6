#pragma once
// The address a server listens on, as a setting writes it: "host:port"
// with an IP address (IPv6 in brackets) or "localhost" as the host, or
// ":port" for every interface.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct ListenAddress {
    std::optional<boost::asio::ip::address> ip;  // none: every interface
    std::uint16_t port = 0;
};

// The address, or why it is none, in the words of the error that names it
// ("address 8080: missing port in address"). Names other than localhost
// are refused: they would need a lookup, which start-up does not wait for.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address);

}  // namespace http
