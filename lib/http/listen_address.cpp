/*
 * Splits a listening address at its last colon, then checks brackets, port and host in that order,
 * returning at the first failure.
 */
#include "http/listen_address.hpp"

#include <charconv>

namespace http {

std::expected<ListenAddress, std::string> parseListenAddress(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected("address " + std::string(address) + ": missing port in address");
    std::string_view host = address.substr(0, colon), portText = address.substr(colon + 1);
    // Brackets shield an IPv6 address's own colons: "[::1]:80" gives the host "::1", while a bare
    // "::1:80" also splits before "80" but is refused below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::unexpected("address " + std::string(address) + ": bad host");
    }
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" fails,
    // and so does 65536, which would not fit the 16-bit field.
    if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return std::unexpected("address " + std::string(portText) + ": invalid port");

    ListenAddress out;
    out.port = static_cast<std::uint16_t>(port);
    if (host.empty()) return out;
    if (host == "localhost") {
        out.ip = boost::asio::ip::address_v4::loopback();
        return out;
    }
    boost::system::error_code ec;
    out.ip = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return std::unexpected("host " + std::string(host) + ": not an IP address or localhost");
    return out;
}

}  // namespace http
