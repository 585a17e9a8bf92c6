#pragma once
// Who the client is when proxies stand between it and the service: the
// peer's address, or, when the peer is a proxy the deployment trusts, the
// address that proxy put last into X-Forwarded-For.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// An address (a range of one) or a CIDR range, IPv4 or IPv6; IPv4 ranges
// also match IPv4 addresses mapped into IPv6.
struct AddressRange {
    std::array<unsigned char, 16> prefix{};  // IPv4 as mapped IPv6
    unsigned bits = 0;                       // of the 128

    bool contains(std::string_view address) const;
};

// The ranges of a comma list ("10.0.0.0/8,192.0.2.7,2001:db8::/32"); an
// entry that is neither goes to refused, for the warning that names it.
struct AddressRanges {
    std::vector<AddressRange> ranges;
    std::vector<std::string> refused;
};
AddressRanges parseAddressRanges(std::string_view list);

// The client of a request from peer ("ip:port", "[ip]:port") that carried
// the X-Forwarded-For values forwardedFor: the last address of them when
// peer is in trusted and that is an address, otherwise peer's address.
std::string clientAddress(std::string_view peer, std::span<const std::string_view> forwardedFor,
                          std::span<const AddressRange> trusted);

}  // namespace http
