#include "internal/handlers/callbackRules.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "internal/models/student.hpp"

namespace {

// Google's own keys are read only as strings; any other kind is passed
// over like a key the record does not know, and the record's keys decode
// as ever.
TEST(GoogleFields, OtherKindsArePassedOver) {
    models::Student student;
    handlers::GoogleFields google;
    auto decoded = json::Decode(R"({"email":5,"picture":{"url":"x"},"hd":["qel.edu"],"qel_email":"ada@qel.edu",)"
                                R"("verified_email":true,"name":"Ada"})",
                                student, google.slots());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(google.email, "");
    EXPECT_EQ(google.picture, "");
    EXPECT_EQ(google.hd, "");
    EXPECT_EQ(student.QELEmail, "ada@qel.edu");
    EXPECT_EQ(student.Name, "Ada");
    EXPECT_TRUE(student.VerifiedEmail);
}

TEST(AddressesAllowed, EveryAddressGivenMustPass) {
    const struct {
        const char* why;
        std::string_view qelEmail, email, hd, domain;
        bool allowed;
    } cases[] = {
        {"any domain", "eve@elsewhere.example", "ada@qel.edu", "", "", true},
        {"both of the domain", "ada@qel.edu", "Ada@QEL.edu", "qel.edu", "qel.edu", true},
        {"only one given", "", "ada@qel.edu", "qel.edu", "qel.edu", true},
        {"the stored one of another domain", "eve@elsewhere.example", "ada@qel.edu", "qel.edu", "qel.edu", false},
        {"Google's of another domain", "ada@qel.edu", "eve@elsewhere.example", "qel.edu", "qel.edu", false},
        {"two at signs", "ada@qel.edu", "eve@elsewhere.example@qel.edu", "qel.edu", "qel.edu", false},
        {"an account the domain does not manage", "ada@qel.edu", "ada@qel.edu", "", "qel.edu", false},
        // Several domains: each address of one of them, and the account
        // managed by that same domain.
        {"one of several", "ada@staff.qel.edu", "ada@staff.qel.edu", "staff.qel.edu", "qel.edu,staff.qel.edu", true},
        {"the other of several", "ada@qel.edu", "", "qel.edu", "qel.edu,staff.qel.edu", true},
        {"managed by another of them", "ada@qel.edu", "", "staff.qel.edu", "qel.edu,staff.qel.edu", false},
        {"addresses of two of them", "ada@qel.edu", "ada@staff.qel.edu", "qel.edu", "qel.edu,staff.qel.edu", false},
        {"none of them", "eve@elsewhere.example", "", "elsewhere.example", "qel.edu,staff.qel.edu", false},
        {"no entry is a domain", "ada@qel.edu", "", "qel.edu", ",", false},
        {"an entry that is no domain", "ada@", "", "", "qel.edu,", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::addressesAllowed({c.qelEmail, c.email}, c.hd, c.domain), c.allowed) << c.why;
}

// A document's student may sign in when Google has verified the address
// and the domain rule passes every address it gives; the student is known
// for the auth log either way, and the record's own keys win over Google's.
TEST(Admit, TheDocumentsStudentAndWhetherTheyMaySignIn) {
    using handlers::CallbackRefusal;
    const struct {
        const char* why;
        std::string_view document, domain;
        std::optional<CallbackRefusal> refused;
        std::string_view id, email, picture;
    } cases[] = {
        {"Google's keys", R"({"id":"1","email":"ada@qel.edu","verified_email":true,"picture":"p","hd":"qel.edu"})",
         "qel.edu", std::nullopt, "1", "ada@qel.edu", "p"},
        {"any domain", R"({"id":"1","email":"eve@elsewhere.example","verified_email":true})", "", std::nullopt, "1",
         "eve@elsewhere.example", ""},
        {"the record's own keys win",
         R"({"id":"1","qel_email":"ada@qel.edu","profile_pic":"mine",)"
         R"("email":"ada@qel.edu","picture":"p","verified_email":true,"hd":"qel.edu"})",
         "qel.edu", std::nullopt, "1", "ada@qel.edu", "mine"},
        {"unverified", R"({"id":"2","email":"eve@qel.edu","verified_email":false,"hd":"qel.edu"})", "qel.edu",
         CallbackRefusal::Unverified, "2", "eve@qel.edu", ""},
        {"verified absent", R"({"id":"2","email":"eve@qel.edu"})", "", CallbackRefusal::Unverified, "2", "eve@qel.edu",
         ""},
        {"no address at all", R"({"id":"3","verified_email":true})", "", CallbackRefusal::Domain, "3", "", ""},
        {"another domain", R"({"id":"4","email":"eve@elsewhere.example","verified_email":true})", "qel.edu",
         CallbackRefusal::Domain, "4", "eve@elsewhere.example", ""},
        {"not managed by the domain", R"({"id":"4","email":"ada@qel.edu","verified_email":true})", "qel.edu",
         CallbackRefusal::Domain, "4", "ada@qel.edu", ""},
        {"stored under another address",
         R"({"id":"5","qel_email":"eve@elsewhere.example","email":"ada@qel.edu",)"
         R"("verified_email":true,"hd":"qel.edu"})",
         "qel.edu", CallbackRefusal::Domain, "5", "eve@elsewhere.example", ""},
        {"not a document", "<html>oops</html>", "", CallbackRefusal::UserInfoUnreadable, "", "", ""},
        {"half a document", R"({"id":"6","email":"ada@qel.edu")", "", CallbackRefusal::UserInfoUnreadable, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const handlers::Admission a = handlers::admit(c.document, c.domain);
        EXPECT_EQ(a.refused ? std::optional(a.refused->why) : std::nullopt, c.refused);
        EXPECT_EQ(a.student.ID, c.id);
        EXPECT_EQ(a.student.QELEmail, c.email);
        EXPECT_EQ(a.student.ProfilePic, c.picture);
        if (c.refused == CallbackRefusal::UserInfoUnreadable) {
            EXPECT_FALSE(a.refused->detail.empty()) << "the decoder's reason";
        } else if (a.refused) {
            EXPECT_EQ(a.refused->detail, "");
        }
    }
}

// The lookup of the address: no row registers, the same account logs in,
// another account's row or a failed lookup is refused.
TEST(StepAfterLookup, RegisterLogInOrRefuse) {
    using handlers::CallbackRefusal;
    using handlers::Step;
    const orm::Error broken{"connection lost", nullptr};
    const struct {
        const char* why;
        orm::Result found;
        std::string_view storedId;
        std::expected<Step, CallbackRefusal> step;
    } cases[] = {
        {"no row", std::unexpected(orm::ErrRecordNotFound), "", Step::Register},
        {"the same account", orm::Result{}, "1", Step::LogIn},
        {"another account", orm::Result{}, "2", std::unexpected(CallbackRefusal::OtherAccount)},
        {"a failed lookup", std::unexpected(broken), "", std::unexpected(CallbackRefusal::LookupFailed)},
        {"a failed lookup that found a row", std::unexpected(broken), "1",
         std::unexpected(CallbackRefusal::LookupFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto step = handlers::stepAfterLookup(c.found, c.storedId, "1");
        ASSERT_EQ(step.has_value(), c.step.has_value());
        if (step) {
            EXPECT_EQ(*step, *c.step);
        } else {
            EXPECT_EQ(step.error().why, c.step.error());
            EXPECT_EQ(step.error().detail, c.step.error() == CallbackRefusal::LookupFailed ? "connection lost" : "");
        }
    }
}

// Each refusal's answer: a failure of Google or the database is a 500 on
// the unavailable page, with its cause after the text; the refusals of
// the student are 4xx with a page of their own.
TEST(RuleOf, FailuresAreUnavailableAndRefusalsSayWhy) {
    using handlers::CallbackRefusal;
    for (std::size_t i = 0; i < static_cast<std::size_t>(CallbackRefusal::Count); ++i) {
        const auto& rule = handlers::ruleOf(static_cast<CallbackRefusal>(i));
        SCOPED_TRACE(rule.text);
        EXPECT_FALSE(rule.reason.empty());
        EXPECT_EQ(rule.status >= 500, rule.page == handlers::Refusal::Unavailable);
        EXPECT_EQ(rule.status >= 500, rule.text.ends_with(": "));
    }
}

}  // namespace
