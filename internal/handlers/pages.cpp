/*
 * Builds the pages for signing in and out as HTML strings and answers two routes with them. A
 * route passes the request through returnToOf and pageContext, a page function makes its body from
 * paragraph and buttonForm, page wraps that in the common frame, and answerPage sends it with a
 * policy. Frame and policy both draw on kStyle: one holds its text, the other its hash. Outside
 * text is escaped where it is joined to markup, so the helpers that take a heading, label or body
 * expect finished HTML.
 */
#include "internal/handlers/pages.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "escape/escape.hpp"
#include "http/form.hpp"
#include "http/html.hpp"
#include "http/url.hpp"
#include "internal/handlers/initHandler.hpp"
#include "oauth2/form.hpp"

namespace handlers {

namespace {

// Paths as browsers send them, with the /api prefix that the comments on Handler's routes leave
// out. The forms and links below are built from these, so moving a route means changing them too.
constexpr std::string_view kSignInPath = "/api/auth/OAuth";
constexpr std::string_view kSignInPagePath = "/api/auth/signin";
constexpr std::string_view kLogoutPath = "/api/auth/logout";

// The one style of every page, allowed by its hash: a card on a desktop,
// the whole width on a phone, buttons a thumb can hit.
constexpr std::string_view kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1f2328; line-height: 1.5; }
main { max-width: 30rem; margin: 3rem auto; background: #fff; padding: 2rem; border-radius: 8px;
       box-shadow: 0 1px 3px rgba(0,0,0,.15); }
@media (max-width: 34rem) { body { background: #fff; } main { margin: 0; padding: 1.25rem; box-shadow: none; } }
h1 { font-size: 1rem; font-weight: 600; color: #57606a; margin: 0 0 1rem; }
h2 { font-size: 1.35rem; line-height: 1.3; margin: 0 0 .75rem; }
p { overflow-wrap: anywhere; margin: 0 0 .75rem; }
form { margin: .75rem 0 0; }
button, a.button { display: block; width: 100%; box-sizing: border-box; font: inherit; padding: .7rem 1rem;
                   border-radius: 6px; border: 1px solid #0969da; background: #0969da; color: #fff;
                   text-align: center; text-decoration: none; cursor: pointer; }
button.secondary { background: #f6f8fa; border-color: #d0d7de; color: #1f2328; }
)";

// 'sha256-…' of the style, as a source of style-src.
const std::string& styleSource() {
    // Computed at the first call and kept; C++ makes the initialization of a local static safe
    // when several threads arrive together. The hash covers kStyle byte for byte, including the
    // line breaks at both ends of the raw string.
    static const std::string source = [] {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(kStyle.data()), kStyle.size(), digest);
        // Base64 turns each 3 bytes into 4 characters, rounding up: 32 bytes of digest give 4 * 11
        // = 44, and one more byte holds the NUL that EVP_EncodeBlock appends. The n it returns is
        // 44, without the NUL.
        unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
        const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
        return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
    }();
    return source;
}

// Escapes the institution itself but puts title, heading and body in as they are, so a caller must
// escape what it joins into them.
std::string page(const PageContext& c, std::string_view title, std::string_view heading, std::string_view body) {
    const std::string institution = http::htmlEscape(c.institution);
    std::string out(http::kPageStart);
    // kStyle must fill the style element alone: even one space added between the tags changes the
    // hash, and browsers would then refuse the style. The title element is closed here, so
    // kPageStart has to leave it open.
    out.append(title).append(" · ").append(institution).append("</title>\n<style>").append(kStyle);
    out.append("</style>\n</head>\n<body>\n<main>\n<h1>").append(institution).append("</h1>\n<h2>");
    out.append(heading).append("</h2>\n").append(body).append("</main>\n</body>\n</html>\n");
    return out;
}

// A form that POSTs to action with one button.
std::string buttonForm(std::string_view action, std::string_view label, bool secondary = false) {
    // A POST form keeps the query of its action, which is how return_to travels while the body
    // stays empty; a GET form would replace that query. Escaping turns the & between parameters
    // into an entity, which the browser undoes before sending. label is not escaped.
    std::string out = "<form method=\"post\" action=\"" + http::htmlEscape(action) + "\">\n<button ";
    if (secondary) out += "class=\"secondary\" ";
    return out.append("type=\"submit\">").append(label).append("</button>\n</form>\n");
}

// Takes HTML, not text: callers escape names, addresses and domains before they get here.
std::string paragraph(std::string_view html) {
    return "<p>" + std::string(html) + "</p>\n";
}

// Where signing out leads when nothing else is asked: the sign-in page,
// with the page to return to after signing in again.
std::string signInPageFor(std::string_view returnTo) {
    std::string out(kSignInPagePath);
    // Escaped so that a return page with its own ? or & stays a single parameter.
    if (!returnTo.empty()) out.append("?return_to=").append(oauth2::queryEscape(returnTo));
    return out;
}

std::string logoutAction(std::string_view then, bool everywhere) {
    std::string out(kLogoutPath);
    // then may be signInPageFor's result, which already holds an escaped return_to. Escaping it
    // again nests one address in the other: the sign-out route decodes the outer layer, and the
    // sign-in page decodes the inner one. Both callers pass a then that is not empty, so return_to
    // is written without a check.
    out.append(everywhere ? "?everywhere=1&return_to=" : "?return_to=").append(oauth2::queryEscape(then));
    return out;
}

// Beside a way on, the ways out are the lesser buttons.
std::string signOutButtons(std::string_view then, bool lesser) {
    return buttonForm(logoutAction(then, false), "Sign out", lesser) +
           buttonForm(logoutAction(then, true), "Sign out on every device", true);
}

}  // namespace

std::string signInAction(std::string_view returnTo, bool selectAccount) {
    std::string action(kSignInPath);
    if (!returnTo.empty()) action.append("?return_to=").append(oauth2::queryEscape(returnTo));
    // The separator depends on whether return_to has already opened the query: with no page to
    // return to the action ends in ?prompt=select_account, otherwise in &prompt=select_account.
    if (selectAccount) action.append(returnTo.empty() ? "?" : "&").append("prompt=select_account");
    return action;
}

// Each reason chooses its heading, its advice and which button leads. The address and the domains
// may be empty, and the wording of the cases that use the address allows for that.
std::string refusalPage(const PageContext& c, Refusal why, std::string_view address, std::string_view domains) {
    const std::string institution = http::htmlEscape(c.institution);
    const std::string who = http::htmlEscape(address);
    const std::string tryAgain = buttonForm(signInAction(c.returnTo), "Try again");
    const std::string another = buttonForm(signInAction(c.returnTo, true), "Use another account", true);
    constexpr std::string_view kTitle = "Sign-in did not finish";
    // The switch has no default, so compilers that check enum switches can point out a new Refusal
    // without a page. Unavailable breaks out to the page after the switch, which also ends the
    // function for a value outside the enum.
    switch (why) {
        case Refusal::Cancelled:
            return page(c, kTitle, "Sign-in was cancelled.",
                        paragraph("Nothing was changed. To sign in, start again and choose your account at Google.") +
                            tryAgain);
        // The ten minutes are words on the page, not a value read from the state's lifetime; if
        // that lifetime changes, this sentence must change with it.
        case Refusal::Expired:
            return page(c, kTitle, "This sign-in link has expired or was opened in another browser.",
                        paragraph("A sign-in finishes within ten minutes, in the browser that started it. Start "
                                  "it again here.") +
                            tryAgain);
        case Refusal::Unverified:
            return page(c, kTitle, "Google has not verified the address of this account.",
                        paragraph((address.empty() ? std::string("Verify the address of your Google account")
                                                   : "Verify " + who + " in your Google account") +
                                  ", then try again, or use another account.") +
                            tryAgain + another);
        // The buttons swap roles here: choosing another account leads, because the same account
        // would meet the same rule again, and "Try again" is the secondary one. That is why this
        // case builds its own instead of using tryAgain and another.
        case Refusal::Domain:
            return page(c, kTitle,
                        address.empty() ? std::string("This Google account cannot sign in here.")
                                        : "You signed in as " + who + ", which cannot sign in here.",
                        paragraph("Only accounts of " + http::htmlEscape(domains) + " can sign in to " + institution +
                                  ". Use another account, the one " + institution + " gave you.") +
                            buttonForm(signInAction(c.returnTo, true), "Use another account") +
                            buttonForm(signInAction(c.returnTo), "Try again", true));
        // Without a known address the sentence reads "records hold it for a different Google
        // account", where "it" is the address named in the heading.
        case Refusal::OtherAccount:
            return page(c, kTitle, "This address is registered to another account.",
                        paragraph(institution + "'s records hold " + (who.empty() ? std::string("it") : who) +
                                  " for a different Google account, so this one cannot sign in with it. Ask " +
                                  institution + "'s IT office for help.") +
                            tryAgain);
        case Refusal::Unavailable:
            break;
    }
    return page(c, kTitle, "Sign-in is unavailable right now; try again in a few minutes.",
                paragraph("Nothing was changed.") + tryAgain);
}

std::string signInPageHtml(const PageContext& c) {
    return page(c, "Sign in", "Sign in",
                paragraph("Sign in with the Google account " + http::htmlEscape(c.institution) + " gave you.") +
                    buttonForm(signInAction(c.returnTo), "Sign in with Google"));
}

// With a page to return to, "Continue" is the main button and both sign-out buttons are secondary;
// without one, "Sign out" becomes the main button. Signing out from here leads to the sign-in
// page, which carries returnTo along for the next sign-in, not to returnTo itself.
std::string accountPageHtml(const PageContext& c, std::string_view name, std::string_view address) {
    std::string body = paragraph("Signed in as " + http::htmlEscape(name) + " (" + http::htmlEscape(address) + ")");
    if (!c.returnTo.empty())
        body += "<p><a class=\"button\" href=\"" + http::htmlEscape(c.returnTo) + "\">Continue</a></p>\n";
    return page(c, "Signed in", "You are signed in",
                body + signOutButtons(signInPageFor(c.returnTo), !c.returnTo.empty()));
}

std::string signOutPageHtml(const PageContext& c) {
    // Never empty, as logoutAction needs: the sign-in page stands in when there is no page to
    // return to.
    const std::string then = c.returnTo.empty() ? std::string(kSignInPagePath) : std::string(c.returnTo);
    return page(c, "Sign out", "Sign out",
                paragraph("Sign out of " + http::htmlEscape(c.institution) +
                          " in this browser, or on every device where you signed in.") +
                    signOutButtons(then, false));
}

// Each address adds its origin to form-action. One that is relative or malformed has no origin and
// adds nothing, which is enough for a path on this host, since 'self' covers it.
std::string pagePolicy(std::string_view authURL, std::string_view alsoFormTo) {
    std::string out = "default-src 'none'; style-src " + styleSource() + "; form-action 'self'";
    if (std::string origin = originOf(authURL); !origin.empty()) out.append(" ").append(origin);
    if (std::string origin = originOf(alsoFormTo); !origin.empty()) out.append(" ").append(origin);
    return out + "; frame-ancestors 'none'";
}

void answerPage(http::Response& w, int status, std::string html, std::string_view policy) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    w.headers.set("Content-Security-Policy", policy);
    w.headers.set("X-Content-Type-Options", "nosniff");
    // A page may show a student's name and address, and it depends on the session of the moment,
    // so no cache may keep it.
    w.headers.set("Cache-Control", "no-store");
    w.status = status;
    w.body = std::move(html);
}

// The result is written into a policy header, where a space separates sources, a semicolon ends a
// directive and a comma starts another policy. Anything doubtful therefore gives an empty string,
// which pagePolicy leaves out.
std::string originOf(std::string_view url) {
    const auto parts = http::splitAddress(url);
    if (!parts || parts->scheme.empty()) return {};
    // A scheme consists of letters, digits, '+', '-' and '.'; of these, '+' is the one that the
    // unreserved characters of URLs lack.
    for (unsigned char c : parts->scheme)
        if (!escape::isUnreserved(c) && c != '+') return {};
    const std::string_view authority = parts->hostPort();
    if (authority.empty()) return {};
    // A byte that could end the directive or the header makes no origin.
    for (unsigned char c : authority)
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '\'') return {};
    // Scheme and host ignore case, so lowering them loses nothing and gives equal origins one
    // spelling.
    return escape::lowered(std::string(parts->scheme) + "://" + std::string(authority));
}

// Looks up no session, so the page appears for a browser that is already signed out and while the
// database is down. The shared policy serves a path on this host; an absolute returnTo needs a
// policy of its own, built for this request.
net::Task<void> Handler::signOutPage(const http::Request& r, http::Response& w) const {
    const std::string returnTo = returnToOf(r);
    // The form's answer leads on to returnTo, which the policy must let it.
    const std::string policy = returnTo.starts_with('/') || returnTo.empty()
                                   ? signIn.pagePolicy
                                   : pagePolicy(Config.GOOGLE_AUTH_URL, returnTo);
    answerPage(w, 200, signOutPageHtml(pageContext(returnTo)), policy);
    co_return;
}

// A lookup is made just for a browser that sends a session cookie. A live session gets the account
// page; one that is not live, or a lookup that failed, falls through to the sign-in page, still
// with status 200, so a database failure does not block the way to sign in.
net::Task<void> Handler::signInPage(const http::Request& r, http::Response& w) const {
    const std::string returnTo = returnToOf(r);
    if (const CookieToken token = sessionCookie.tokenOf(r); token.present) {
        const FoundSession found = co_await findLiveSession(token);
        if (found.kind == FoundSession::Kind::Live) {
            // returnTo stays empty here if none was asked for, which leaves out "Continue"; the
            // sign-in page below puts SIGNED_IN_URL in its place.
            answerPage(w, 200, accountPageHtml(pageContext(returnTo), found.session.Name, found.session.Email),
                       signIn.pagePolicy);
            co_return;
        }
        // Signing in again is the way on.
        if (found.kind == FoundSession::Kind::Failed) databaseFailed(DatabaseUse::Page, found.error);
    }
    // A sign-in from this page always has a page to return to, so the
    // browser meets pages on its way, never the API's JSON.
    answerPage(w, 200, signInPageHtml(pageContext(returnTo.empty() ? Config.SIGNED_IN_URL : returnTo)),
               signIn.pagePolicy);
}

// The context holds views into Config and the caller's string, so returnTo must outlive it. The
// routes above use it within one expression, while their own string is alive.
PageContext Handler::pageContext(std::string_view returnTo) const {
    return {.institution = Config.INSTITUTION_NAME, .returnTo = returnTo};
}

std::string Handler::returnToOf(const http::Request& r) const {
    std::string returnTo = http::queryValue(r.rawQuery, "return_to");
    // An unusable return_to is treated like an absent one: the request still gets its page,
    // without the unwanted destination. The links and forms of both routes rely on this check, as
    // escaping alone does not judge where an address leads.
    if (!signIn.stateCookies.returnPages.usable(returnTo)) returnTo.clear();
    return returnTo;
}

}  // namespace handlers
