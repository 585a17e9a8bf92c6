/*
 * Finds the client's address and matches addresses against ranges. Addresses of both families
 * become 16 bytes, with IPv4 in its mapped IPv6 form, so one prefix comparison serves both. The
 * parsed ranges are what clientAddress checks the peer against before it believes a forwarded
 * address.
 */
#include "http/forwarded.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace http {

namespace {

using Bytes = std::array<unsigned char, 16>;

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The address as 16 bytes, IPv4 mapped; and whether it was IPv4.
std::optional<std::pair<Bytes, bool>> bytesOf(std::string_view text) {
    // inet_pton needs a terminated string, which a view doesn't promise.
    const std::string s(text);
    Bytes out{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return std::pair{out, true};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return std::pair{out, false};
    }
    return std::nullopt;
}

// The address part of "ip:port", "[ip]:port" or a bare address.
std::string_view hostOf(std::string_view peer) {
    // For "[::1]:80" the bracket is at 4, so three characters from 1 give "::1".
    if (peer.starts_with('[')) return peer.substr(1, peer.find(']') - 1);
    // Exactly one colon means a port follows; a bare IPv6 address has at least two and is kept
    // whole.
    if (std::ranges::count(peer, ':') == 1) return peer.substr(0, peer.find(':'));
    return peer;
}

}  // namespace

bool AddressRange::contains(std::string_view address) const {
    const auto parsed = bytesOf(address);
    if (!parsed) return false;
    const Bytes& a = parsed->first;
    const unsigned whole = bits / 8, rest = bits % 8;
    if (!std::equal(prefix.begin(), prefix.begin() + whole, a.begin())) return false;
    // Also guards the access below: with all 128 bits, whole is 16, one past the last byte.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (prefix[whole] & mask) == (a[whole] & mask);
}

AddressRanges parseAddressRanges(std::string_view list) {
    AddressRanges out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry.empty()) continue;
        const auto slash = entry.find('/');
        const auto address = bytesOf(entry.substr(0, slash));
        unsigned bits = address && address->second ? 32 : 128;
        bool ok = address.has_value();
        if (ok && slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
            ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                 bits <= (address->second ? 32u : 128u);
        }
        if (!ok) {
            out.refused.emplace_back(entry);
            continue;
        }
        // IPv4 bits count from after the 96 bits of the mapped prefix: /8 becomes 104.
        out.ranges.push_back({address->first, address->second ? bits + 96 : bits});
    }
    return out;
}

std::string clientAddress(std::string_view peer, std::span<const std::string_view> forwardedFor,
                          std::span<const AddressRange> trusted) {
    const std::string_view host = hostOf(peer);
    if (forwardedFor.empty() || std::ranges::none_of(trusted, [&](const AddressRange& r) { return r.contains(host); }))
        return std::string(host);
    // Proxies append to the list, so only its last entry is from the trusted peer; earlier ones
    // may be whatever the client sent.
    std::string_view last = forwardedFor.back();
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    last = trimmed(last);
    return bytesOf(last) ? std::string(last) : std::string(host);
}

}  // namespace http
