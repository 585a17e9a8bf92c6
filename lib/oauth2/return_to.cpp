/*
 * Decides whether a text may serve as a redirect target, trying the cheap test first: a path on
 * this host passes on its own. Otherwise the text must parse as an absolute http or https address
 * whose host matches a pattern made by parseHostList. Hosts are lowered on both sides, and every
 * failed parse or test means a refusal. Nothing here keeps state between calls.
 */
#include "oauth2/return_to.hpp"

#include <algorithm>
#include <optional>

#include "escape/escape.hpp"
#include "http/url.hpp"

namespace oauth2 {

namespace {

constexpr std::size_t kMaxReturnTo = 2048;

// The unsigned parameter matters: as a signed char, a byte from 0x80 up, as in UTF-8, would be
// negative and count as a control byte.
bool controlByte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The host and scheme of an absolute address whose authority is a plain
// host and an optional port: anything a browser might read otherwise
// (userinfo, a backslash, an escaped or empty host) gives nothing.
struct Target {
    bool tls = false;
    std::string host;
};
std::optional<Target> absoluteTarget(std::string_view text) {
    const auto parts = http::splitAddress(text);
    if (!parts) return std::nullopt;
    const std::string scheme = escape::lowered(parts->scheme);
    if (scheme != "https" && scheme != "http") return std::nullopt;
    const std::string_view authority = parts->authority;
    // Tested on the raw authority, before parseUrl: text ahead of an "@" can look like a listed
    // host while the real host follows it.
    if (authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;
    auto url = http::parseUrl(text);
    if (!url || url->host.empty()) return std::nullopt;
    const std::string host = escape::lowered(url->host);
    // A bracketed address is taken only for the loopback one.
    if (authority.starts_with('[') ? host != "::1" : !http::isHostName(host)) return std::nullopt;
    // An absent port passes too, since all_of holds for an empty range.
    if (!std::ranges::all_of(url->port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return Target{url->tls, host};
}

}  // namespace

bool HostPattern::matches(std::string_view other) const {
    if (!subdomains) return escape::equalFold(other, host);
    // For host "qel.edu" (7 bytes), "apps.qel.edu" (12) has its dot at index 4 and matches;
    // "notqel.edu" has a "t" there, and ".qel.edu" is too short.
    return other.size() > host.size() + 1 && other[other.size() - host.size() - 1] == '.' &&
           escape::equalFold(other.substr(other.size() - host.size()), host);
}

HostList parseHostList(std::string_view list) {
    HostList out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = list.substr(0, comma);
        // A comma at the very end leaves an empty list, so the loop stops without refusing an
        // empty entry.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        const bool subdomains = entry.starts_with("*.");
        const std::string_view host = subdomains ? entry.substr(2) : entry;
        if (http::isHostName(host))
            out.hosts.push_back({escape::lowered(host), subdomains});
        else
            out.refused.emplace_back(entry);
    }
    return out;
}

bool usableReturnTo(std::string_view returnTo) {
    if (returnTo.empty() || returnTo.size() > kMaxReturnTo || returnTo.front() != '/') return false;
    if (returnTo.size() > 1 && (returnTo[1] == '/' || returnTo[1] == '\\')) return false;
    return std::ranges::none_of(returnTo, [](unsigned char c) { return controlByte(c); });
}

bool ReturnTo::usable(std::string_view text) const {
    if (usableReturnTo(text)) return true;
    if (hosts.empty() || text.size() > kMaxReturnTo) return false;
    if (std::ranges::any_of(text, [](unsigned char c) { return controlByte(c) || c == ' ' || c == '\\'; }))
        return false;
    return listedOrigin(text);
}

bool ReturnTo::listedOrigin(std::string_view origin) const {
    const auto target = absoluteTarget(origin);
    // Plain http passes only for a loopback host, which must still match a pattern below.
    if (!target || (!target->tls && !http::isLoopbackHost(target->host))) return false;
    return std::ranges::any_of(hosts, [&](const HostPattern& p) { return p.matches(target->host); });
}

}  // namespace oauth2
