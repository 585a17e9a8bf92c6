#pragma once
// What the sign-in callback decides without I/O: what it reads from
// Google's user-info document beyond the Student record, the
// institution's domain rule, whether the document's student may sign in,
// what the lookup of the address means, and what each refusal answers.

#include <array>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handlers/pages.hpp"
#include "internal/handlers/signInMetrics.hpp"
#include "internal/models/student.hpp"
#include "json/decode.hpp"
#include "orm/error.hpp"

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

// Why a callback signs nobody in.
enum class CallbackRefusal : std::size_t {
    InvalidState,        // no state cookie that matches
    CodeMissing,         // cancelled at Google
    TokenExchange,       // the code was not exchanged for a token
    UserInfoFailed,      // no user-info answer
    UserInfoUnreadable,  // an answer that is not a user-info document
    Unverified,          // Google has not verified the address
    Domain,              // no address, or one the domain rule refuses
    NoDatabase,          // the database cannot be opened
    LookupFailed,        // the lookup of the address failed
    OtherAccount,        // the address is stored for another Google account
    RegisterFailed,      // the new student was not stored
    SessionFailed,       // the session was not stored
    Count
};

// A refusal, with the cause of a failure: what failed says why.
struct Refused {
    CallbackRefusal why;
    std::string detail;  // a 5xx's cause, after its text
};

// What a refusal answers, counts and logs.
struct RefusalRule {
    int status;
    std::string_view text;    // the API's plain text; a 5xx's detail follows it
    Refusal page;             // the browser's page
    Outcome outcome;          // signin_outcomes_total
    std::string_view reason;  // the auth log's
};
const RefusalRule& ruleOf(CallbackRefusal why);

// The student of a user-info document, and whether they may sign in
// under ALLOWED_EMAIL_DOMAIN: Google has verified the address, and every
// address the document gives passes the domain rule. The record's own keys
// win; Google's "email" and "picture" fill them where absent. The student
// is empty when the document does not decode, and known for the auth log
// otherwise, admitted or not.
struct Admission {
    models::Student student;
    std::optional<Refused> refused;  // none: admitted
};
Admission admit(std::string_view document, std::string_view allowedDomain);

// What the lookup of the admitted student's address means.
enum class Step { Register, LogIn };
// found is the lookup's result, storedId the id of the row it found: no row
// registers the student; a row of the same Google account logs in; a row
// of another account (the address passed to it) is refused, and so is a
// lookup that failed.
std::expected<Step, Refused> stepAfterLookup(const orm::Result& found, std::string_view storedId,
                                             std::string_view googleId);

}  // namespace handlers
