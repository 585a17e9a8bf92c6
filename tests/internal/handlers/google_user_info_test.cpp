/*
 * Checks how Google's user-info answer is read and which of its addresses may pass. One decode
 * call fills two targets: the student takes the record's keys, while a GoogleFields, through its
 * slots, takes Google's own. The addresses, the domain managing the account and the list of
 * allowed domains then meet in a table of cases for addressesAllowed. The tests share no state and
 * need no server.
 */
#include "internal/handlers/googleUserInfo.hpp"

#include <gtest/gtest.h>

#include "internal/models/student.hpp"

namespace {

// Google's own keys are read only as strings; any other kind is passed
// over like a key the record does not know, and the record's keys decode
// as ever.
TEST(GoogleFields, OtherKindsArePassedOver) {
    models::Student student;
    handlers::GoogleFields google;
    // The email is a number, the picture an object and hd an array, and all three stand before the
    // record's keys. The student's fields can only come out right if each unwanted value is
    // skipped whole, nested ones included.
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

}  // namespace
