/*
 * Decides whether an address may sign in under the institution's domain setting. addressesAllowed
 * puts each address that is present through emailAllowed, which splits the setting with
 * allowedDomains on every call. Nothing is kept between calls, and the domains are views into the
 * caller's setting.
 */
#include "internal/handlers/googleUserInfo.hpp"

#include "escape/escape.hpp"
#include "http/url.hpp"

namespace handlers {

std::vector<std::string_view> allowedDomains(std::string_view setting) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0; from < setting.size();) {
        const std::size_t comma = std::min(setting.find(',', from), setting.size());
        const std::string_view entry = setting.substr(from, comma - from);
        // Steps over the comma; after the last entry this is past the size, which ends the loop.
        from = comma + 1;
        if (http::isHostName(entry)) out.push_back(entry);
    }
    return out;
}

bool emailAllowed(std::string_view email, std::string_view hd, std::string_view allowedDomain) {
    if (allowedDomain.empty()) return true;
    auto at = email.find('@');
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
    // A school address on a private account has no "hd": the address alone
    // proves nothing about who manages the account.
    const std::string_view domain = email.substr(at + 1);
    for (std::string_view allowed : allowedDomains(allowedDomain))
        if (escape::equalFold(domain, allowed) && escape::equalFold(hd, allowed)) return true;
    return false;
}

bool addressesAllowed(std::initializer_list<std::string_view> addresses, std::string_view hd,
                      std::string_view allowedDomain) {
    // One refused address refuses them all.
    for (std::string_view address : addresses)
        if (!address.empty() && !emailAllowed(address, hd, allowedDomain)) return false;
    return true;
}

}  // namespace handlers
