#pragma once
// What the callback reads from Google's user-info document beyond the
// Student record, and the institution's domain rule.

#include <array>
#include <string>
#include <string_view>

#include "json/decode.hpp"

namespace handlers {

// Google names the address "email" and the picture "picture"; "hd" is the
// domain of an account that an institution manages.
struct GoogleFields {
    std::string email;
    std::string picture;
    std::string hd;

    std::array<json::Slot, 3> slots() { return {{{"email", &email}, {"picture", &picture}, {"hd", &hd}}}; }
};

// Whether the address may sign in: any address when allowedDomain is
// empty; otherwise exactly one "@", its domain equal to allowedDomain
// (ASCII letter case aside), and the account managed by that domain.
bool emailAllowed(std::string_view email, std::string_view hd, std::string_view allowedDomain);

}  // namespace handlers
