#pragma once
// The pages a student's browser meets: the sign-in page, the account page,
// the way out, and the pages that say why a sign-in did not finish. Each
// leaves a way on: a button or a link. No page runs a script or loads
// anything; outside text is escaped. The routes of the sign-in and
// sign-out pages (Handler::signInPage, signOutPage) are in pages.cpp too.

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace handlers {

// Why a browser's sign-in did not finish.
enum class Refusal {
    Cancelled,     // at Google, or no code came back
    Expired,       // no state cookie, an old one, or another browser's
    Unverified,    // Google has not verified the address
    Domain,        // an address of a domain that may not sign in
    OtherAccount,  // the address is stored for another Google account
    Unavailable,   // Google or the database failed
};

// What the pages show besides their fixed text, all as found (the pages
// escape it).
struct PageContext {
    std::string_view institution;
    std::string_view returnTo;  // where the sign-in goes back to; empty: none
};

// A refusal's page: what happened and what to do, with a "Try again"
// button that starts the sign-in anew with the same return_to. address is
// the one that signed in, when known; domains those allowed, as listed.
std::string refusalPage(const PageContext& c, Refusal why, std::string_view address = {},
                        std::string_view domains = {});

// The sign-in page: one form that POSTs, with an empty body, to the sign-in
// route, carrying returnTo in its query.
std::string signInPageHtml(const PageContext& c);

// The account page of a signed-in student: who, a "Continue" link when
// there is a page to return to, and the ways to sign out.
std::string accountPageHtml(const PageContext& c, std::string_view name, std::string_view address);

// The page of GET /api/auth/logout: buttons that sign out, going on to
// returnTo.
std::string signOutPageHtml(const PageContext& c);

// The address of the sign-in route's form for returnTo.
std::string signInAction(std::string_view returnTo, bool selectAccount = false);

// A page's Content-Security-Policy: nothing loads but the pages' own style
// (by its hash), forms may go to this host, on to the authorization
// endpoint (browsers check the redirect that follows the POST too) and to
// the origin of alsoFormTo when it is absolute; no page may frame it.
std::string pagePolicy(std::string_view authURL, std::string_view alsoFormTo = {});

// Answers with html and the headers every page carries.
void answerPage(http::Response& w, int status, std::string html, std::string_view policy);

// "scheme://host[:port]" of an absolute address, in lower case; empty when
// it has none.
std::string originOf(std::string_view url);

}  // namespace handlers
