/*
 * Turns what a sign-in callback has learned into a decision. admit decodes the user-info document
 * and applies the verified-address and domain rules; for an admitted student, stepAfterLookup
 * reads the database's answer and chooses registration, login or refusal. A refusal travels as a
 * CallbackRefusal, with the failure's text where there is one, and ruleOf maps it to what is
 * answered, counted and logged.
 */
#include "internal/handlers/callbackRules.hpp"

#include "escape/escape.hpp"
#include "http/url.hpp"

namespace handlers {

// The returned views point into setting, which must outlive them.
std::vector<std::string_view> allowedDomains(std::string_view setting) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0; from < setting.size();) {
        // Without a further comma, find gives npos and min turns it into the size, so the last
        // entry runs to the end and the loop stops. "a.edu,b.edu" gives [0,5) and [6,11), then
        // from is 12, past the size of 11.
        const std::size_t comma = std::min(setting.find(',', from), setting.size());
        const std::string_view entry = setting.substr(from, comma - from);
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
    // Both comparisons must hold for the same entry: under "a.edu,b.edu", an address at a.edu with
    // an hd of b.edu is refused.
    for (std::string_view allowed : allowedDomains(allowedDomain))
        if (escape::equalFold(domain, allowed) && escape::equalFold(hd, allowed)) return true;
    return false;
}

bool addressesAllowed(std::initializer_list<std::string_view> addresses, std::string_view hd,
                      std::string_view allowedDomain) {
    // A list of empty addresses passes, so admit tests for a missing address itself.
    for (std::string_view address : addresses)
        if (!address.empty() && !emailAllowed(address, hd, allowedDomain)) return false;
    return true;
}

namespace {

// Shared by two refusals, so the API's text does not tell them apart; the page and the log reason
// do.
constexpr std::string_view kNotAllowed = "Unauthorized: Email domain not allowed";

// In the order of CallbackRefusal.
constexpr std::array<RefusalRule, static_cast<std::size_t>(CallbackRefusal::Count)> kRules = {{
    {400, "Invalid OAuth state", Refusal::Expired, Outcome::InvalidState, "state"},
    {400, "Code not found", Refusal::Cancelled, Outcome::CodeMissing, "cancelled"},
    {500, "Token exchange failed: ", Refusal::Unavailable, Outcome::TokenExchangeFailed, "token_exchange"},
    {500, "Failed to get user info: ", Refusal::Unavailable, Outcome::UserInfoFailed, "userinfo"},
    {500, "Failed to parse user info: ", Refusal::Unavailable, Outcome::UserInfoFailed, "userinfo"},
    {401, kNotAllowed, Refusal::Unverified, Outcome::NotAllowed, "unverified"},
    {401, kNotAllowed, Refusal::Domain, Outcome::NotAllowed, "domain"},
    {500, "Database error: ", Refusal::Unavailable, Outcome::DatabaseError, "database"},
    {500, "Database error: ", Refusal::Unavailable, Outcome::DatabaseError, "database"},
    {401, "Unauthorized: address registered to another account", Refusal::OtherAccount, Outcome::OtherAccount,
     "other_account"},
    {500, "Failed to register user: ", Refusal::Unavailable, Outcome::DatabaseError, "database"},
    {500, "Failed to create session: ", Refusal::Unavailable, Outcome::DatabaseError, "database"},
}};

}  // namespace

const RefusalRule& ruleOf(CallbackRefusal why) {
    // The array's length comes from Count: a forgotten last row would still compile, with a status
    // of 0, and a misplaced one would answer for another refusal. Count itself is no valid
    // argument.
    return kRules[static_cast<std::size_t>(why)];
}

Admission admit(std::string_view document, std::string_view allowedDomain) {
    Admission out;
    GoogleFields google;
    if (auto decoded = json::Decode(document, out.student, google.slots()); !decoded) {
        // Drops whatever was decoded before the failure, so no half-read student reaches the
        // caller.
        out.student = {};
        out.refused = Refused{CallbackRefusal::UserInfoUnreadable, decoded.error()};
        return out;
    }
    models::Student& s = out.student;
    // Filled before the domain test, which needs the address the record ends up with. Google's own
    // is tested beside it, so a record address that passes cannot hide a Google address that does
    // not.
    if (s.QELEmail.empty()) s.QELEmail = google.email;
    if (s.ProfilePic.empty()) s.ProfilePic = google.picture;
    if (!s.VerifiedEmail)
        out.refused = Refused{CallbackRefusal::Unverified, {}};
    else if (s.QELEmail.empty() || !addressesAllowed({s.QELEmail, google.email}, google.hd, allowedDomain))
        out.refused = Refused{CallbackRefusal::Domain, {}};
    return out;
}

std::expected<Step, Refused> stepAfterLookup(const orm::Result& found, std::string_view storedId,
                                             std::string_view googleId) {
    // A missing row arrives as an error too, so it must be singled out before the general failure
    // below, or no new student could register.
    if (!found && found.error().is(orm::ErrRecordNotFound)) return Step::Register;
    if (!found) return std::unexpected(Refused{CallbackRefusal::LookupFailed, found.error().text});
    // Google's id is the account's stable key; the address may have passed
    // to another account since it was stored.
    if (storedId != googleId) return std::unexpected(Refused{CallbackRefusal::OtherAccount, {}});
    return Step::LogIn;
}

}  // namespace handlers
