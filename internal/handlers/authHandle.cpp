#include <string_view>

#include "configs/connectDB.hpp"
#include "console/console.hpp"
#include "http/form.hpp"
#include "http/mux.hpp"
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
    auto state = oauth2::newState();
    if (!state) {
        http::Error(w, "Failed to start sign-in: " + state.error(), 500);
        co_return;
    }
    // Only from the query: the browser sends a POST's body on to Google
    // along the 307.
    std::string returnTo = http::queryValue(r.rawQuery, "return_to");
    if (!oauth2::usableReturnTo(returnTo)) returnTo.clear();
    // The state travels to Google and back, and stays in this browser's
    // cookie with the page to return to: the callback accepts only the
    // browser that started it.
    w.headers.add("Set-Cookie", signIn.stateCookies.set(*state, returnTo));
    http::Redirect(r, w, oauth2::withState(signIn.authCodeURL, *state), 307);
}

net::Task<void> Handler::GoogleCallBack(const http::Request& r, http::Response& w) const {
    metrics::Timer timing(signInMetrics.callback);
    const std::string state = http::FormValue(r, "state");
    const auto cookies = r.headers.values("Cookie");
    const std::optional<std::string> returnTo = signIn.stateCookies.check(state, cookies);
    if (!returnTo) {
        signInMetrics.count(Outcome::InvalidState);
        http::Error(w, "Invalid OAuth state", 400);
        co_return;
    }
    // The state is spent whatever comes next.
    w.headers.add("Set-Cookie", signIn.stateCookies.expired(state));

    const std::string code = http::FormValue(r, "code");
    if (code.empty()) {
        signInMetrics.count(Outcome::CodeMissing);
        http::Error(w, "Code not found", 400);
        co_return;
    }

    const oauth2::Config googleOauthConfig = getGoogleOauthConfig();
    const http::RoundTrip send = googleClient.roundTrip();
    auto token = co_await timed(signInMetrics.token, oauth2::Exchange(send, googleOauthConfig, code));
    if (!token) {
        signInMetrics.count(Outcome::TokenExchangeFailed);
        http::Error(w, "Token exchange failed: " + token.error(), 500);
        co_return;
    }

    // The answer's status is not examined: an error page is decoded like
    // any other body. The body is owned here and freed on every path.
    auto resp = co_await timed(signInMetrics.userInfo, oauth2::Get(send, googleOauthConfig, *token,
                                                                   Config.GOOGLE_USERINFO_URL, kUserInfoBodyLimit));
    if (!resp) {
        signInMetrics.count(Outcome::UserInfoFailed);
        http::Error(w, "Failed to get user info: " + resp.error(), 500);
        co_return;
    }

    models::Student userInfo;
    GoogleFields google;
    auto decoded = json::Decode(resp->body, userInfo, google.slots());
    if (!decoded) {
        signInMetrics.count(Outcome::UserInfoFailed);
        http::Error(w, "Failed to parse user info: " + decoded.error(), 500);
        co_return;
    }
    if (!userInfo.VerifiedEmail) {
        signInMetrics.count(Outcome::NotAllowed);
        http::Error(w, kNotAllowed, 401);
        co_return;
    }
    // Google names the address "email" and the picture "picture".
    if (userInfo.QELEmail.empty()) userInfo.QELEmail = google.email;
    if (userInfo.ProfilePic.empty()) userInfo.ProfilePic = google.picture;
    if (userInfo.QELEmail.empty() ||
        !addressesAllowed({userInfo.QELEmail, google.email}, google.hd, Config.ALLOWED_EMAIL_DOMAIN)) {
        signInMetrics.count(Outcome::NotAllowed);
        http::Error(w, kNotAllowed, 401);
        co_return;
    }

    auto db = co_await database();
    if (!db) {
        signInMetrics.count(Outcome::DatabaseError);
        http::Error(w, "Database error: " + db.error().text, 500);
        co_return;
    }
    models::Student existingUser;
    auto found =
        co_await timed(signInMetrics.lookup, (*db)->Where("qel_email = ?", userInfo.QELEmail).First(existingUser));
    if (!found && found.error().is(orm::ErrRecordNotFound)) {
        console::println("Registering New User");
        co_await registerUser(w, r, userInfo, *returnTo);
        co_return;
    }
    if (!found) {
        signInMetrics.count(Outcome::DatabaseError);
        http::Error(w, "Database error: " + found.error().text, 500);
        co_return;
    }
    // The address may have passed to another account since it was stored:
    // Google's id is the account's stable key.
    if (existingUser.ID != userInfo.ID) {
        signInMetrics.count(Outcome::OtherAccount);
        http::Error(w, kOtherAccount, 401);
        co_return;
    }
    console::println("Logging in Existing User");
    co_await login(w, r, userInfo, existingUser.ID, *returnTo);
}

net::Task<void> Handler::registerUser(http::Response& w, const http::Request& r, models::Student userInfo,
                                      std::string_view returnTo) const {
    models::Student newUser = std::move(userInfo);
    auto db = DB.load();
    auto created = co_await timed(signInMetrics.insert, db->Create(newUser));
    if (!created) {
        signInMetrics.count(Outcome::DatabaseError);
        http::Error(w, "Failed to register user: " + created.error().text, 500);
        co_return;
    }
    const bool started = co_await startSession(w, r, newUser.ID);
    if (!started) co_return;
    signInMetrics.count(Outcome::Registered);
    signedIn(r, w, 201, "Registration successful", newUser.Name, returnTo);
}

net::Task<void> Handler::login(http::Response& w, const http::Request& r, models::Student userInfo,
                               std::string_view studentId, std::string_view returnTo) const {
    const bool started = co_await startSession(w, r, studentId);
    if (!started) co_return;
    signInMetrics.count(Outcome::LoggedIn);
    signedIn(r, w, 200, "Login successful", userInfo.Name, returnTo);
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
