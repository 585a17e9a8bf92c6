#include "internal/handlers/googleUserInfo.hpp"

#include "escape/escape.hpp"

namespace handlers {

bool emailAllowed(std::string_view email, std::string_view hd, std::string_view allowedDomain) {
    if (allowedDomain.empty()) return true;
    auto at = email.find('@');
    if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
    // A school address on a private account has no "hd": the address alone
    // proves nothing about who manages the account.
    return escape::equalFold(email.substr(at + 1), allowedDomain) && escape::equalFold(hd, allowedDomain);
}

bool addressesAllowed(std::initializer_list<std::string_view> addresses, std::string_view hd,
                      std::string_view allowedDomain) {
    for (std::string_view address : addresses)
        if (!address.empty() && !emailAllowed(address, hd, allowedDomain)) return false;
    return true;
}

}  // namespace handlers
