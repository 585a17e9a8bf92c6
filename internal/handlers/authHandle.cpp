/*
 * Signs students in through Google and starts their sessions. HandleGoogleLogin sends the browser
 * to Google with a fresh state, also kept in a cookie; GoogleCallBack checks that state, trades
 * the code for a token, reads the account, finds or registers the student and stores a session. It
 * ends in signedIn, refuse or refuseState, which answer, count and log the outcome. One pending
 * session token is handed by reference from step to step and moved out by the one that stores it.
 * The handlers are coroutines holding references, so request and response must live until they
 * finish.
 */
#include <string_view>

#include "console/console.hpp"
#include "escape/escape.hpp"
#include "http/form.hpp"
#include "http/mux.hpp"
#include "internal/handlers/browserRequest.hpp"
#include "internal/handlers/callbackRules.hpp"
#include "internal/handlers/greeting.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/handlers/sessionStore.hpp"
#include "oauth2/state.hpp"
#include "oauth2/token.hpp"
#include "orm/db.hpp"

namespace handlers {

namespace {

constexpr std::string_view kProfileBody = R"({"message": "Profile endpoint", "status": "OK"})";
// The only scope requested. Code that needs more of the account, such as its profile, needs
// another scope here.
constexpr std::string_view kEmailScope = "https://www.googleapis.com/auth/userinfo.email";

}  // namespace

oauth2::Config Handler::getGoogleOauthConfig() const {
    return oauth2::Config{
        .ClientID = Config.OAUTH_CLIENT_ID,
        .ClientSecret = Config.OAUTH_CLIENT_SECRET,
        .Endpoint = {.AuthURL = Config.GOOGLE_AUTH_URL, .TokenURL = Config.GOOGLE_TOKEN_URL},
        .RedirectURL = Config.OAUTH_REDIRECT_URL,
        .Scopes = {std::string(kEmailScope)},
    };
}

// Awaits nothing; the co_return is what makes it a coroutine that can return a net::Task.
net::Task<void> Handler::Profile(const http::Request&, http::Response& w) const {
    w.headers.set("Content-Type", "application/json");
    w.status = 200;
    w.body.assign(kProfileBody);
    co_return;
}

net::Task<void> Handler::HandleGoogleLogin(const http::Request& r, http::Response& w) const {
    // Checked before anything else, so a refused request gets no state and no cookie.
    if (crossSiteRefused(r, signIn.own, signIn.stateCookies.returnPages)) {
        http::Error(w, kCrossSiteRefused, 403);
        authLog.record(r, {.event = "signin", .outcome = "refused", .status = 403, .reason = "cross_site"});
        co_return;
    }
    auto state = oauth2::newState();
    if (!state) {
        http::Error(w, "Failed to start sign-in: " + state.error(), 500);
        co_return;
    }
    // Only from the query: the browser sends a POST's body on to Google
    // along the 307.
    const std::string returnTo = returnToOf(r);
    // The state travels to Google and back, and stays in this browser's
    // cookie with the page to return to: the callback accepts only the
    // browser that started it. Sign-ins left unfinished do not pile up.
    for (const std::string& old : signIn.stateCookies.expiredOldest(r.headers.values("Cookie")))
        w.headers.add("Set-Cookie", old);
    // Added, not set: each cookie needs its own Set-Cookie header, and the expired ones above must
    // stay beside it.
    w.headers.add("Set-Cookie", signIn.stateCookies.set(*state, returnTo));
    // Without a page to return to, the plain address is used and a prompt in the query is ignored.
    // With one, prompt=select_account picks the address that asks for an account, and anything
    // else the usual browser one. withState then adds this sign-in's state to the chosen address.
    const std::string& authCodeURL = returnTo.empty() ? signIn.authCodeURL
                                     : http::queryValue(r.rawQuery, "prompt") == "select_account"
                                         ? signIn.selectAccountURL
                                         : signIn.browserAuthCodeURL;
    http::Redirect(r, w, oauth2::withState(authCodeURL, *state), 307);
}

net::Task<void> Handler::GoogleCallBack(const http::Request& r, http::Response& w) const {
    metrics::Timer timing(signInMetrics.callback);
    const std::string state = http::FormValue(r, "state");
    std::optional<std::string> returnTo = signIn.stateCookies.check(state, r.headers.values("Cookie"));
    // No value means the state did not check out; an empty string means it did, but no page was
    // named. The two must stay apart, because an empty returnTo later selects the plain answers
    // over pages and redirects.
    if (!returnTo) co_return co_await refuseState(r, w);
    // The state is spent whatever comes next.
    w.headers.add("Set-Cookie", signIn.stateCookies.expired(state));
    // Collects what is known of the sign-in for its answer and log line. Address and ID are still
    // empty here, so a refusal before admit is logged without them.
    Road road{.returnTo = std::move(*returnTo), .address = {}, .studentId = {}};

    // Google sends error=access_denied, and no code, when the student
    // cancels.
    const std::string code = http::FormValue(r, "code");
    if (code.empty()) co_return refuse(r, w, road, {CallbackRefusal::CodeMissing, {}});

    // The same send serves both requests to Google. It is a local of the coroutine, so it lives
    // across the awaits that use it.
    const oauth2::Config& googleOauthConfig = signIn.google;
    const http::RoundTrip send = googleClient.roundTrip();
    auto token = co_await timed(signInMetrics.token, oauth2::Exchange(send, googleOauthConfig, code));
    if (!token) co_return refuse(r, w, road, {CallbackRefusal::TokenExchange, token.error()});

    // The answer's status is not examined: an error page is decoded like
    // any other body. The body is owned here and freed on every path.
    auto resp = co_await timed(signInMetrics.userInfo, oauth2::Get(send, googleOauthConfig, *token,
                                                                   Config.GOOGLE_USERINFO_URL, kUserInfoBodyLimit));
    if (!resp) co_return refuse(r, w, road, {CallbackRefusal::UserInfoFailed, resp.error()});
    Admission admitted = admit(resp->body, Config.ALLOWED_EMAIL_DOMAIN);
    models::Student& student = admitted.student;
    // Copied before the refusal is looked at, so that the log and the page can name the account
    // that was turned away. student refers into admitted, which lasts until the coroutine ends.
    road.address = student.QELEmail;
    road.studentId = student.ID;
    if (admitted.refused) co_return refuse(r, w, road, *admitted.refused);

    // Asked for only once the account is admitted, so a refused one costs no database work.
    auto db = co_await database();
    if (!db) co_return refuse(r, w, road, {CallbackRefusal::NoDatabase, db.error().text});
    models::Student stored;
    // One new session for the whole callback: made once, sent along with
    // each statement until one stores it.
    Pending pending = pendingSession(r);
    // Looks the student up and offers the new session in one call. looked.session is empty when no
    // session was stored, and otherwise holds the token or an error.
    auto looked = co_await timed(signInMetrics.lookup, lookUpStartingSession(**db, pending, student, stored));
    const auto step = stepAfterLookup(looked.student, stored.ID, student.ID);
    if (!step) co_return refuse(r, w, road, step.error());
    if (*step == Step::Register) {
        console::println("Registering New User");
        auto created = co_await timed(signInMetrics.insert, registerStartingSession(**db, pending, student));
        if (!created.student)
            co_return refuse(r, w, road, {CallbackRefusal::RegisterFailed, created.student.error().text});
        // Takes the place of the lookup's result: for a new student, the registration is what may
        // have stored the session.
        looked.session = std::move(created.session);
    } else {
        console::println("Logging in Existing User");
    }
    // Runs only when neither call above settled the matter. A session that failed with an error
    // also counts as settled: it is not tried again but refused just below.
    if (!looked.session) looked.session = co_await startSession(**db, r, pending, student.ID);
    const Started& session = *looked.session;
    if (!session) co_return refuse(r, w, road, {CallbackRefusal::SessionFailed, session.error()});
    signedIn(r, w, road, *step, student, *session);
}

// Called once the session is stored, so the counters and the cookie stand for a session that
// exists. Without a return page a new student gets 201 and a known one 200; with one, both get a
// 303, which makes the browser fetch the page with GET. The log line comes last because it takes
// its status from the finished answer.
void Handler::signedIn(const http::Request& r, http::Response& w, const Road& road, Step step,
                       const models::Student& student, std::string_view token) const {
    const bool registered = step == Step::Register;
    signInMetrics.sessionsCreated.inc();
    signInMetrics.count(registered ? Outcome::Registered : Outcome::LoggedIn);
    w.headers.add("Set-Cookie", sessionCookie.set(token));
    // The JSON greeting, or the way back to the page the sign-in started
    // from.
    if (road.returnTo.empty())
        answerGreeting(w, registered ? 201 : 200, registered ? "Registration successful" : "Login successful",
                       student.Name);
    else
        http::Redirect(r, w, road.returnTo, 303);
    authLog.record(r, {.event = "signin",
                       .outcome = registered ? "registered" : "logged_in",
                       .status = w.status,
                       .studentId = student.ID,
                       .email = student.QELEmail});
}

// The rule for the reason decides status, counter, log reason and wording, so a new reason needs
// its own rule. A status of 500 or more is logged as "failed", a lower one as "refused"; the log
// gets the rule's reason and not the detail.
void Handler::refuse(const http::Request& r, http::Response& w, const Road& road, const Refused& refused) const {
    const RefusalRule& rule = ruleOf(refused.why);
    signInMetrics.count(rule.outcome);
    authLog.record(r, {.event = "signin",
                       .outcome = rule.status >= 500 ? "failed" : "refused",
                       .status = rule.status,
                       .reason = rule.reason,
                       .studentId = road.studentId,
                       .email = road.address});
    const std::string text = std::string(rule.text) + refused.detail;
    // Without a return page the caller gets plain text with the detail; a browser that came from a
    // page gets a page built from the rule.
    if (road.returnTo.empty()) {
        http::Error(w, text, rule.status);
        return;
    }
    // The page shows no detail of a failure: the console has it.
    if (rule.status >= 500) console::println("Sign-in failed: " + escape::controls(text));
    answerPage(w, rule.status, refusalPage(pageContext(road.returnTo), rule.page, road.address, signIn.domains),
               signIn.pagePolicy);
}

// Takes no Road: the state did not check out, so no return page is known and SIGNED_IN_URL is used
// instead.
net::Task<void> Handler::refuseState(const http::Request& r, http::Response& w) const {
    const RefusalRule& rule = ruleOf(CallbackRefusal::InvalidState);
    signInMetrics.count(rule.outcome);
    // Tested first, so that a request that is no page navigation is answered without a session
    // lookup.
    if (!isNavigation(r)) {
        http::Error(w, rule.text, rule.status);
    } else if (const FoundSession found = co_await findLiveSession(sessionCookie.tokenOf(r));
               found.kind == FoundSession::Kind::Live) {
        // A reloaded callback, or one opened twice: the first signed the
        // browser in, and it goes on as that one did.
        http::Redirect(r, w, Config.SIGNED_IN_URL, 303);
    } else {
        // A failed lookup is reported, but the browser gets the same refusal page as one without a
        // session.
        if (found.kind == FoundSession::Kind::Failed) databaseFailed(DatabaseUse::Page, found.error);
        answerPage(w, rule.status, refusalPage(pageContext(Config.SIGNED_IN_URL), rule.page), signIn.pagePolicy);
    }
    // Written after the answer for its status: a browser sent on by its live session is logged as
    // refused with 303.
    authLog.record(r, {.event = "signin", .outcome = "refused", .status = w.status, .reason = rule.reason});
}

// Only the hash goes into the part to be stored; the token itself stays beside it for the cookie.
// replaced is the hash of the session this browser already holds, if it sent one.
std::expected<Handler::PendingSession, std::string> Handler::pendingSession(const http::Request& r) const {
    auto token = newToken();
    if (!token) return std::unexpected(std::move(token.error()));
    // Computed before the return below moves the token away.
    const TokenHash hash = hashToken(*token);
    return PendingSession{.token = std::move(*token),
                          .stored = {.hash = hash,
                                     .replaced = sessionCookie.tokenOf(r).hash,
                                     .maxAge = Config.SESSION_MAX_AGE,
                                     .maxPerStudent = Config.SESSION_MAX_PER_STUDENT}};
}

// Reads a statement's result in three ways: an error ends the attempt, false gives no value so
// that a later step may try again, and true hands over the token. pending is followed only on
// true, so a statement given no session must not report one as stored. After true the token has
// been moved out and pending must not be used for another session.
std::optional<Handler::Started> Handler::settled(Pending& pending,
                                                 const std::expected<bool, orm::Error>& stored) const {
    if (!stored) return std::unexpected(stored.error().text);
    if (!*stored) return std::nullopt;
    // Dropped only once the new session is stored, so a failed attempt leaves the old one in
    // place.
    if (const std::optional<TokenHash>& replaced = pending->stored.replaced) sessions->drop(*replaced);
    return std::move(pending->token);
}

net::Task<Handler::WithSession> Handler::lookUpStartingSession(const orm::DB& db, Pending& pending,
                                                               const models::Student& student,
                                                               models::Student& stored) const {
    // A copy, so pending stays whole for the next attempt if this statement stores nothing. When
    // no token could be made, the lookup runs without a session.
    const auto session = pending ? std::optional(pending->stored) : std::nullopt;
    auto both = co_await findStudentStartingSession(db, stored, student.QELEmail, student.ID, session);
    co_return WithSession{.student = std::move(both.student), .session = settled(pending, both.stored)};
}

net::Task<Handler::WithSession> Handler::registerStartingSession(const orm::DB& db, Pending& pending,
                                                                 models::Student& student) const {
    // Offers the same token and hash as the lookup did, so the callback never has two new sessions
    // under way.
    const auto session = pending ? std::optional(pending->stored) : std::nullopt;
    auto both = co_await registerStudentStartingSession(db, student, session);
    co_return WithSession{.student = std::move(both.student), .session = settled(pending, both.stored)};
}

net::Task<Handler::Started> Handler::startSession(const orm::DB& db, const http::Request& r, Pending& pending,
                                                  std::string_view studentId) const {
    // No token came from the system's generator before: it is asked again.
    if (!pending) pending = pendingSession(r);
    // A second failure to make a token is final and reaches the callback as SessionFailed.
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    // A new sign-in in this browser replaces its old session.
    const NewSession& s = pending->stored;
    // Stores the session in a statement of its own, for a student who is in the database by now. s
    // refers into pending, so pending must not be replaced while this is awaited.
    auto created = co_await timed(signInMetrics.session,
                                  createSession(db, s.hash, studentId, s.replaced, s.maxAge, s.maxPerStudent));
    if (!created) co_return std::unexpected(std::move(created.error().text));
    if (s.replaced) sessions->drop(*s.replaced);
    // Spends pending, as settled does on success.
    co_return std::move(pending->token);
}

}  // namespace handlers
