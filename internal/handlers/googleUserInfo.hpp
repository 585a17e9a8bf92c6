#pragma once
// What the callback reads from Google's user-info document beyond the
// Student record, and the institution's domain rule.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"

namespace handlers {

// Bytes of a user-info answer that are read; the rest is ignored, so a
// larger document does not decode.
inline constexpr std::size_t kUserInfoBodyLimit = 1 << 20;

// Google names the address "email" and the picture "picture"; "hd" is the
// domain of an account that an institution manages. They are no members
// of the record: a value that is not a string is passed over like any
// other key the record does not know.
struct GoogleFields {
    std::string email;
    std::string picture;
    std::string hd;

    std::array<json::Slot, 3> slots() {
        return {{{"email", &email, true}, {"picture", &picture, true}, {"hd", &hd, true}}};
    }
};

// The domains of ALLOWED_EMAIL_DOMAIN, a comma list: its entries that are
// domain names. A setting with none lets no address pass.
std::vector<std::string_view> allowedDomains(std::string_view setting);

// Whether the address may sign in: any address when allowedDomain is
// empty; otherwise exactly one "@", its domain equal to one of
// allowedDomains (ASCII letter case aside), and the account managed by
// that same domain.
bool emailAllowed(std::string_view email, std::string_view hd, std::string_view allowedDomain);

// Whether every address the document gave (an empty one is absent) may
// sign in by emailAllowed, so that a document cannot pass with one address
// and be stored under another.
bool addressesAllowed(std::initializer_list<std::string_view> addresses, std::string_view hd,
                      std::string_view allowedDomain);

}  // namespace handlers
