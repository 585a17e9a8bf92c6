#include <string_view>

#include "configs/connectDB.hpp"
#include "console/console.hpp"
#include "escape/escape.hpp"
#include "http/form.hpp"
#include "http/mux.hpp"
#include "internal/handlers/browserRequest.hpp"
#include "internal/handlers/googleUserInfo.hpp"
#include "internal/handlers/greeting.hpp"
#include "internal/handlers/initHandler.hpp"
#include "json/decode.hpp"
#include "oauth2/state.hpp"
#include "oauth2/token.hpp"
#include "orm/db.hpp"

namespace handlers {

namespace {

constexpr std::string_view kProfileBody = R"({"message": "Profile endpoint", "status": "OK"})";
constexpr std::string_view kEmailScope = "https://www.googleapis.com/auth/userinfo.email";
constexpr std::string_view kNotAllowed = "Unauthorized: Email domain not allowed";
constexpr std::string_view kOtherAccount = "Unauthorized: address registered to another account";

// The end of a successful sign-in: the JSON greeting, or the way back to
// the page the sign-in started from.
void signedIn(const http::Request& r, http::Response& w, int status, std::string_view message, std::string_view name,
              std::string_view returnTo) {
    if (returnTo.empty()) {
        writeJSON(w, status, message, name);
        return;
    }
    http::Redirect(r, w, returnTo, 303);
}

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

net::Task<void> Handler::Profile(const http::Request&, http::Response& w) const {
    w.headers.set("Content-Type", "application/json");
    w.status = 200;
    w.body.assign(kProfileBody);
    co_return;
}

net::Task<void> Handler::HandleGoogleLogin(const http::Request& r, http::Response& w) const {
    if (crossSiteRefused(r, signIn.own, signIn.stateCookies.returnPages)) {
        http::Error(w, kCrossSiteRefused, 403);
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
    w.headers.add("Set-Cookie", signIn.stateCookies.set(*state, returnTo));
    const std::string& authCodeURL = returnTo.empty() ? signIn.authCodeURL
                                     : http::queryValue(r.rawQuery, "prompt") == "select_account"
                                         ? signIn.selectAccountURL
                                         : signIn.browserAuthCodeURL;
    http::Redirect(r, w, oauth2::withState(authCodeURL, *state), 307);
}

net::Task<void> Handler::GoogleCallBack(const http::Request& r, http::Response& w) const {
    metrics::Timer timing(signInMetrics.callback);
    const std::string state = http::FormValue(r, "state");
    const auto cookies = r.headers.values("Cookie");
    std::optional<std::string> returnTo = signIn.stateCookies.check(state, cookies);
    if (!returnTo) {
        co_await refuseState(r, w);
        co_return;
    }
    // The state is spent whatever comes next.
    w.headers.add("Set-Cookie", signIn.stateCookies.expired(state));
    Road road{.returnTo = std::move(*returnTo), .address = {}};

    // Google sends error=access_denied, and no code, when the student
    // cancels.
    const std::string code = http::FormValue(r, "code");
    if (code.empty()) {
        refuse(w, road, {Outcome::CodeMissing, Refusal::Cancelled, 400, "Code not found"});
        co_return;
    }

    const oauth2::Config googleOauthConfig = getGoogleOauthConfig();
    const http::RoundTrip send = googleClient.roundTrip();
    auto token = co_await timed(signInMetrics.token, oauth2::Exchange(send, googleOauthConfig, code));
    if (!token) {
        refuse(w, road,
               {Outcome::TokenExchangeFailed, Refusal::Unavailable, 500, "Token exchange failed: " + token.error()});
        co_return;
    }

    // The answer's status is not examined: an error page is decoded like
    // any other body. The body is owned here and freed on every path.
    auto resp = co_await timed(signInMetrics.userInfo, oauth2::Get(send, googleOauthConfig, *token,
                                                                   Config.GOOGLE_USERINFO_URL, kUserInfoBodyLimit));
    if (!resp) {
        refuse(w, road,
               {Outcome::UserInfoFailed, Refusal::Unavailable, 500, "Failed to get user info: " + resp.error()});
        co_return;
    }

    models::Student userInfo;
    GoogleFields google;
    auto decoded = json::Decode(resp->body, userInfo, google.slots());
    if (!decoded) {
        refuse(w, road,
               {Outcome::UserInfoFailed, Refusal::Unavailable, 500, "Failed to parse user info: " + decoded.error()});
        co_return;
    }
    // Google names the address "email" and the picture "picture".
    road.address = userInfo.QELEmail.empty() ? google.email : userInfo.QELEmail;
    if (!userInfo.VerifiedEmail) {
        refuse(w, road, {Outcome::NotAllowed, Refusal::Unverified, 401, std::string(kNotAllowed)});
        co_return;
    }
    if (userInfo.QELEmail.empty()) userInfo.QELEmail = google.email;
    if (userInfo.ProfilePic.empty()) userInfo.ProfilePic = google.picture;
    if (userInfo.QELEmail.empty() ||
        !addressesAllowed({userInfo.QELEmail, google.email}, google.hd, Config.ALLOWED_EMAIL_DOMAIN)) {
        refuse(w, road, {Outcome::NotAllowed, Refusal::Domain, 401, std::string(kNotAllowed)});
        co_return;
    }

    auto db = co_await database();
    if (!db) {
        refuse(w, road, {Outcome::DatabaseError, Refusal::Unavailable, 500, "Database error: " + db.error().text});
        co_return;
    }
    models::Student existingUser;
    auto found =
        co_await timed(signInMetrics.lookup, (*db)->Where("qel_email = ?", userInfo.QELEmail).First(existingUser));
    if (!found && found.error().is(orm::ErrRecordNotFound)) {
        console::println("Registering New User");
        co_await registerUser(w, r, userInfo, road);
        co_return;
    }
    if (!found) {
        refuse(w, road, {Outcome::DatabaseError, Refusal::Unavailable, 500, "Database error: " + found.error().text});
        co_return;
    }
    // The address may have passed to another account since it was stored:
    // Google's id is the account's stable key.
    if (existingUser.ID != userInfo.ID) {
        refuse(w, road, {Outcome::OtherAccount, Refusal::OtherAccount, 401, std::string(kOtherAccount)});
        co_return;
    }
    console::println("Logging in Existing User");
    co_await login(w, r, userInfo, existingUser.ID, road);
}

void Handler::refuse(http::Response& w, const Road& road, Refused why) const {
    signInMetrics.count(why.outcome);
    if (road.returnTo.empty()) {
        http::Error(w, why.text, why.status);
        return;
    }
    // The page shows no detail of a failure: the console has it.
    if (why.status >= 500) console::println("Sign-in failed: " + escape::controls(why.text));
    answerPage(w, why.status, refusalPage(pageContext(road.returnTo), why.page, road.address, signIn.domains),
               signIn.pagePolicy);
}

net::Task<void> Handler::refuseState(const http::Request& r, http::Response& w) const {
    signInMetrics.count(Outcome::InvalidState);
    if (!isNavigation(r)) {
        http::Error(w, "Invalid OAuth state", 400);
        co_return;
    }
    // A reloaded callback, or one opened twice: the first signed the
    // browser in, and it goes on as that one did.
    if (const FoundSession found = co_await findLiveSession(sessionToken(r)); found.kind == FoundSession::Kind::Live) {
        http::Redirect(r, w, Config.SIGNED_IN_URL, 303);
        co_return;
    }
    answerPage(w, 400, refusalPage(pageContext(Config.SIGNED_IN_URL), Refusal::Expired), signIn.pagePolicy);
}

net::Task<void> Handler::registerUser(http::Response& w, const http::Request& r, models::Student userInfo,
                                      const Road& road) const {
    models::Student newUser = std::move(userInfo);
    auto db = DB.load();
    auto created = co_await timed(signInMetrics.insert, db->Create(newUser));
    if (!created) {
        refuse(w, road,
               {Outcome::DatabaseError, Refusal::Unavailable, 500, "Failed to register user: " + created.error().text});
        co_return;
    }
    if (auto started = co_await startSession(w, r, newUser.ID); !started) {
        refuse(w, road,
               {Outcome::DatabaseError, Refusal::Unavailable, 500, "Failed to create session: " + started.error()});
        co_return;
    }
    signInMetrics.count(Outcome::Registered);
    signedIn(r, w, 201, "Registration successful", newUser.Name, road.returnTo);
}

net::Task<void> Handler::login(http::Response& w, const http::Request& r, models::Student userInfo,
                               std::string_view studentId, const Road& road) const {
    if (auto started = co_await startSession(w, r, studentId); !started) {
        refuse(w, road,
               {Outcome::DatabaseError, Refusal::Unavailable, 500, "Failed to create session: " + started.error()});
        co_return;
    }
    signInMetrics.count(Outcome::LoggedIn);
    signedIn(r, w, 200, "Login successful", userInfo.Name, road.returnTo);
}

net::Task<Handler::Opened> Handler::database() const {
    if (auto db = DB.load()) co_return db;
    // Every callback and probe while the database is down asks; one
    // attempt a second goes to the server, with its console lines.
    co_return co_await reopening.run([this]() -> net::Task<Opened> {
        if (auto db = DB.load()) co_return db;
        auto opened = co_await configs::ConnectDB(Config);
        if (opened) DB.store(*opened);
        co_return opened;
    });
}

}  // namespace handlers
