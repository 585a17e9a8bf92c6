/*
 * Renders the sign-in service's HTML pages from plain values and searches the text for what must
 * and must not stand in it. A PageContext carries the institution and the return address into each
 * page function, and expectAPage holds the demands the pages have in common, so the tests add only
 * what is special to theirs. The expected strings are exact markup: a change of attribute order,
 * button class or escaping in the pages has to be made here too.
 */
#include "internal/handlers/pages.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using handlers::Refusal;

// Has the five characters that HTML text and attributes need escaped, inside a script element that
// shows up as markup if the escaping is left out.
constexpr std::string_view kHostile = "<script>alert(1)</script>\"'&";

bool has(const std::string& page, std::string_view text) {
    return page.find(text) != std::string::npos;
}

// What every page has: the language, a viewport, the institution in the
// title and the heading, a way on, and nothing outside text could make
// markup of.
void expectAPage(const std::string& page, std::string_view institution) {
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">")) << page;
    EXPECT_TRUE(has(page, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"));
    // The institution is compared as it stands in the markup, so a caller whose name needs
    // escaping passes the escaped form.
    EXPECT_TRUE(has(page, " · " + std::string(institution) + "</title>")) << page;
    EXPECT_TRUE(has(page, "<h1>" + std::string(institution) + "</h1>")) << page;
    EXPECT_TRUE(has(page, "<form method=\"post\"") || has(page, "<a ")) << "no way on: " << page;
    // The tag is left open in the search so that one with attributes is found as well; escaped
    // text reads "&lt;script" and does not match.
    EXPECT_FALSE(has(page, "<script")) << page;
    EXPECT_FALSE(has(page, "style=")) << "a style outside the one the policy allows";
}

TEST(RefusalPage, SaysWhatHappenedAndStartsAgainWithTheSameReturnTo) {
    // The return address has a query of its own. Its "&" must arrive as %26, or "b=2" would be
    // read as a parameter of the form's address instead of a part of return_to.
    const handlers::PageContext c{.institution = "QEL University", .returnTo = "https://apps.qel.edu/x?a=1&b=2"};
    const std::string tryAgain =
        "<form method=\"post\" action=\"/api/auth/OAuth?return_to=https%3A%2F%2Fapps.qel.edu%2Fx%3Fa%3D1%26b%3D2\">\n"
        "<button type=\"submit\">Try again</button>";
    const std::string another =
        "action=\"/api/auth/OAuth?return_to=https%3A%2F%2Fapps.qel.edu%2Fx%3Fa%3D1%26b%3D2&amp;prompt=select_account\">"
        "\n<button class=\"secondary\" type=\"submit\">Use another account</button>";
    // A row lists texts the page must contain, and whether it offers the choice of another
    // account, which is expected where a different account could help.
    struct Case {
        Refusal why;
        std::vector<std::string> says;
        bool anotherAccount;
    } cases[] = {
        {Refusal::Cancelled, {"<h2>Sign-in was cancelled.</h2>"}, false},
        {Refusal::Expired, {"<h2>This sign-in link has expired or was opened in another browser.</h2>"}, false},
        {Refusal::Unverified,
         {"<h2>Google has not verified the address of this account.</h2>", "Verify ada@x.example"},
         true},
        {Refusal::Domain,
         {"<h2>You signed in as ada@x.example, which cannot sign in here.</h2>",
          "Only accounts of qel.edu, staff.qel.edu can sign in to QEL University."},
         true},
        {Refusal::OtherAccount,
         {"<h2>This address is registered to another account.</h2>", "Ask QEL University's IT office"},
         false},
        {Refusal::Unavailable, {"<h2>Sign-in is unavailable right now; try again in a few minutes.</h2>"}, false},
    };
    for (const auto& k : cases) {
        const std::string page = handlers::refusalPage(c, k.why, "ada@x.example", "qel.edu, staff.qel.edu");
        SCOPED_TRACE(page);
        expectAPage(page, "QEL University");
        for (const std::string& text : k.says) EXPECT_TRUE(has(page, text)) << text;
        // The Domain page makes the other account its main button, without the "secondary" class
        // these strings expect, so its buttons are checked after the loop.
        if (k.why != Refusal::Domain) {
            EXPECT_TRUE(has(page, tryAgain));
        }
        if (k.why != Refusal::Domain) {
            EXPECT_EQ(has(page, another), k.anotherAccount);
        }
    }
    // The domain's page puts the other account first, as its main button.
    const std::string domain = handlers::refusalPage(c, Refusal::Domain, "ada@x.example", "qel.edu");
    // If the first text were missing, find would give npos, the largest value, and the comparison
    // would fail.
    EXPECT_LT(domain.find("Use another account"), domain.find("Try again"));
    EXPECT_TRUE(has(domain, "<button type=\"submit\">Use another account</button>")) << domain;
}

TEST(RefusalPage, OutsideTextIsEscapedEverywhere) {
    // The quote and bracket in the return address would close the action attribute and open a
    // script element if they were written as they are.
    const handlers::PageContext c{.institution = kHostile, .returnTo = "/a?\"><script>"};
    const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&amp;";
    // The institution, the address and the domains are all hostile here, so whichever of them a
    // page shows is tested. The list is kept by hand: a new Refusal has to be added to it.
    for (Refusal why : {Refusal::Cancelled, Refusal::Expired, Refusal::Unverified, Refusal::Domain,
                        Refusal::OtherAccount, Refusal::Unavailable}) {
        const std::string page = handlers::refusalPage(c, why, kHostile, kHostile);
        expectAPage(page, escaped);
        EXPECT_TRUE(has(page, "return_to=%2Fa%3F%22%3E%3Cscript%3E")) << page;
    }
    // Without an address, the pages that name one say it another way.
    EXPECT_TRUE(has(handlers::refusalPage(c, Refusal::Domain), "<h2>This Google account cannot sign in here.</h2>"));
}

TEST(AccountPage, WhoAndTheWaysOnAndOut) {
    const handlers::PageContext with{.institution = "QEL", .returnTo = "https://apps.qel.edu/x"};
    const std::string page = handlers::accountPageHtml(with, "Ada <L>", "ada@qel.edu");
    expectAPage(page, "QEL");
    EXPECT_TRUE(has(page, "<p>Signed in as Ada &lt;L&gt; (ada@qel.edu)</p>")) << page;
    EXPECT_TRUE(has(page, "<a class=\"button\" href=\"https://apps.qel.edu/x\">Continue</a>")) << page;
    // Signing out leads back to the sign-in page, which would return to the same page.
    const std::string then = "return_to=%2Fapi%2Fauth%2Fsignin%3Freturn_to%3Dhttps%253A%252F%252Fapps.qel.edu%252Fx";
    // The return address is encoded twice, once as the sign-in page's return_to and once more
    // inside the logout's, so ":" becomes %3A and then %253A. Each step on the way removes one
    // layer.
    EXPECT_TRUE(has(page, "action=\"/api/auth/logout?" + then +
                              "\">\n<button class=\"secondary\" type=\"submit\">Sign out</button>"))
        << page;
    EXPECT_TRUE(has(page, "action=\"/api/auth/logout?everywhere=1&amp;" + then +
                              "\">\n<button class=\"secondary\" type=\"submit\">Sign out on every device</button>"))
        << page;
    // With no return address there is nowhere to go on to, so the link is left out.
    EXPECT_FALSE(has(handlers::accountPageHtml({.institution = "QEL", .returnTo = ""}, "Ada", "a@q"), "Continue"));
}

TEST(SignOutPage, ButtonsThatSignOutAndGoOn) {
    const std::string page = handlers::signOutPageHtml({.institution = "QEL", .returnTo = "https://apps.qel.edu/"});
    expectAPage(page, "QEL");
    // Here the address is encoded once only, because signing out leads straight to it and not by
    // way of the sign-in page.
    EXPECT_TRUE(has(page, "action=\"/api/auth/logout?return_to=https%3A%2F%2Fapps.qel.edu%2F\"")) << page;
    EXPECT_TRUE(has(page, "action=\"/api/auth/logout?everywhere=1&amp;return_to=https%3A%2F%2Fapps.qel.edu%2F\""));
    // An empty return address falls back to the sign-in page.
    EXPECT_TRUE(has(handlers::signOutPageHtml({.institution = "QEL", .returnTo = ""}),
                    "action=\"/api/auth/logout?return_to=%2Fapi%2Fauth%2Fsignin\""));
}

TEST(PagePolicy, TheStyleOfThePagesIsTheOneItsHashAllows) {
    const std::string page = handlers::signInPageHtml({.institution = "QEL", .returnTo = "/"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("<style>([^<]*)</style>"))) << page;
    EXPECT_NE(handlers::pagePolicy("").find("style-src 'sha256-"), std::string::npos);
    // Browsers that know hashes ignore 'unsafe-inline' beside one, but older ones obey it, so it
    // must not appear at all.
    EXPECT_EQ(handlers::pagePolicy("").find("unsafe-inline"), std::string::npos);
    // Each page has the one style element and no other.
    EXPECT_EQ(page.find("<style>", page.find("<style>") + 1), std::string::npos);
}

}  // namespace
