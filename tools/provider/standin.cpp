/*
 * Plays the authorization-code flow of OAuth from state held in memory. answer() picks a handler
 * by path and method: authorize() checks the request and shows the choice page, approve() turns
 * the choice into a code, token() exchanges the code for an access token, and userInfo() finds the
 * student behind that token. The handlers share the two maps in StandIn, and a grant remembers its
 * token so that a repeated code can revoke it. The caller passes in the time, so one request is
 * judged against one instant. Fast mode skips the page, the expiry checks and the pruning.
 */
#include "provider/standin.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <iterator>
#include <optional>
#include <vector>

#include "escape/escape.hpp"
#include "http/form.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"
#include "provider/google.hpp"
#include "provider/pages.hpp"

namespace provider {

namespace {

// Past this many codes or tokens, the expired ones are dropped before a new
// one is added.
constexpr std::size_t kPruneAt = 1024;

// studentFor() falls back on the first entry, so the order matters. testStudents() hands out a
// span into this array, which lasts as long as the program.
const std::array kStudents{
    Student{"Ada Student", "ada@qel.edu", "qel.edu", true},
    Student{"Lin Okafor", "lin.okafor@qel.edu", "qel.edu", true},
    Student{"Sam Private", "sam.private@example.com", "", true},
    Student{"Eve Unverified", "eve@qel.edu", "qel.edu", false},
};

// n random bytes in hexadecimal; nothing when the generator fails.
std::optional<std::string> randomHex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    // The vector starts out as zeros, so without this check a failed generator could yield a
    // predictable code or token. On success n bytes give 2n digits: 24 become 48.
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return std::nullopt;
    return escape::hex(bytes);
}

Reply html(int status, std::string body) {
    return bodyReply(status, "text/html; charset=utf-8", std::move(body));
}

Reply json(int status, std::string body) {
    return bodyReply(status, "application/json; charset=utf-8", std::move(body));
}

// The token endpoint's errors: {"error": ..., "error_description": ...}.
Reply tokenError(int status, std::string_view error, std::string_view description) {
    // jsonQuote supplies the quotation marks as well as the escaping, so the literals around it
    // have none.
    return json(status, "{\"error\":" + escape::jsonQuote(error) +
                            ",\"error_description\":" + escape::jsonQuote(description) + "}");
}

// The errors of Google's APIs, as the user-info endpoint gives them.
Reply apiError(int status, std::string_view message, std::string_view statusName) {
    Reply r =
        json(status, "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":" + escape::jsonQuote(message) +
                         ",\"status\":" + escape::jsonQuote(statusName) + "}}");
    // A 401 carries a challenge naming the bearer scheme, which tells the client how to
    // authenticate.
    if (status == 401)
        r.response.headers.set("WWW-Authenticate",
                               "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
    return r;
}

Reply redirect(const std::string& location) {
    Reply r;
    // Browsers follow a 302 with a GET even after a POST, so the form fields sent to the approve
    // path aren't posted on to the redirect address.
    r.response.status = 302;
    r.response.headers.set("Location", location);
    return r;
}

Reply notFound() {
    Reply r;
    http::Error(r.response, "404 page not found", 404);
    return r;
}

// Takes the parameter reader as an argument, so authorize() and approve() can fill the same struct
// from different sources. The values must stand in the order of AuthRequest's members: they are
// all strings, so a swapped pair would still compile.
template <class Get>
AuthRequest readAuthRequest(Get get) {
    return {get("client_id"), get("redirect_uri"), get("response_type"), get("scope"), get("state"), get("login_hint")};
}

// What Google checks before it shows anything: the client is known and the
// redirect address is the one registered for it. Until both hold, the
// browser is never sent to the redirect address.
std::expected<void, Reply> checkClient(const Settings& settings, const AuthRequest& r) {
    auto fail = [](int status, std::string_view error, std::string_view description) {
        return std::unexpected(html(status, errorPage(status, error, description)));
    };
    if (r.clientId.empty()) return fail(400, "invalid_request", "Missing required parameter: client_id");
    if (r.clientId != settings.clientId) return fail(401, "invalid_client", "The OAuth client was not found.");
    if (r.redirectUri.empty()) return fail(400, "invalid_request", "Missing required parameter: redirect_uri");
    // The comparison is exact, character for character; an added trailing slash is already a
    // mismatch.
    if (r.redirectUri != settings.redirectUri)
        return fail(400, "redirect_uri_mismatch",
                    "The redirect_uri " + r.redirectUri + " is not the one registered for this client, " +
                        settings.redirectUri + ".");
    return {};
}

std::expected<void, Reply> checkRequest(const Settings& settings, const AuthRequest& r) {
    // The client check comes first, so its more specific status and error win. Returning client
    // passes on the error reply it holds.
    if (auto client = checkClient(settings, r); !client) return client;
    auto fail = [](std::string_view error, std::string_view description) {
        return std::unexpected(html(400, errorPage(400, error, description)));
    };
    if (r.responseType.empty()) return fail("invalid_request", "Missing required parameter: response_type");
    if (r.responseType != "code") return fail("unsupported_response_type", "Invalid response_type: " + r.responseType);
    if (r.scope.empty()) return fail("invalid_request", "Missing required parameter: scope");
    return {};
}

// Below 1024 entries nothing is scanned. From there on only expired grants go, so the map still
// grows while all of them are live. An expiry equal to now counts as expired, as it does in
// token(). Once dropped, a code is unknown to token() and gets "Malformed auth code." instead of
// the expired or redeemed error.
void prune(std::unordered_map<std::string, Grant>& codes, Clock::time_point now) {
    if (codes.size() >= kPruneAt) std::erase_if(codes, [&](const auto& c) { return c.second.expires <= now; });
}

void prune(std::unordered_map<std::string, Issued>& tokens, Clock::time_point now) {
    if (tokens.size() >= kPruneAt) std::erase_if(tokens, [&](const auto& t) { return t.second.expires <= now; });
}

// Issues a code for student and sends the browser back with it.
Reply grant(StandIn& s, const AuthRequest& r, Student student, Clock::time_point now) {
    auto random = randomHex(24);
    if (!random) return html(500, errorPage(500, "server_error", "No random bytes for a code."));
    std::string code = "4/" + *random;
    // Codes in fast mode stay usable past their expiry time, so pruning by that time would drop
    // ones that still work.
    if (!s.settings.fast) prune(s.codes, now);
    // The redirect address is stored because token() demands the same one again. The last two
    // values mean not yet redeemed and no token so far.
    s.codes[code] = Grant{std::move(student), r.redirectUri, r.scope, now + s.settings.codeLifetime, false, {}};
    // state is sent back unchanged, and only if the client gave one, so that it can match the
    // callback to its own request.
    if (r.state.empty()) return redirect(callbackLocation(r.redirectUri, {{"code", code}, {"scope", r.scope}}));
    return redirect(callbackLocation(r.redirectUri, {{"state", r.state}, {"code", code}, {"scope", r.scope}}));
}

// A hint that matches a test student in any letter case selects that student. Any other becomes a
// new verified student without a managing domain, named after the part before the @: "kim@test"
// gives "kim". A hint without an @ is used whole as the name, since substr accepts npos as a
// length.
Student studentFor(std::string_view loginHint) {
    if (loginHint.empty()) return kStudents.front();
    for (const Student& s : kStudents)
        if (escape::equalFold(s.email, loginHint)) return s;
    return Student{std::string(loginHint.substr(0, loginHint.find('@'))), std::string(loginHint), "", true};
}

Reply authorize(StandIn& s, const Received& in, Clock::time_point now) {
    const AuthRequest r = readAuthRequest([&](std::string_view name) { return authParam(in, name); });
    if (auto ok = checkRequest(s.settings, r); !ok) return ok.error();
    // Comes after the checks, so fast mode rejects the same bad requests as the page does.
    if (s.settings.fast) return grant(s, r, studentFor(r.loginHint), now);
    return html(200, authorizationPage(r, kStudents));
}

// The person's choice on the authorization page.
Reply approve(StandIn& s, const Received& in, Clock::time_point now) {
    // A submitted form's body is encoded like a query string, so the same parser reads it.
    auto field = [&](std::string_view name) { return http::queryValue(in.body, name); };
    const AuthRequest r = readAuthRequest(field);
    // The fields have been through the browser and may differ from what authorize() checked, so
    // the client and redirect address are checked again before any redirect. checkRequest()
    // wouldn't do here: the forms don't carry response_type, and every choice would fail.
    if (auto ok = checkClient(s.settings, r); !ok) return ok.error();
    // Tested before the student is read, because the Cancel form has no student fields and would
    // otherwise end in the missing e-mail error.
    if (!field("deny").empty()) {
        if (r.state.empty()) return redirect(callbackLocation(r.redirectUri, {{"error", "access_denied"}}));
        return redirect(callbackLocation(r.redirectUri, {{"error", "access_denied"}, {"state", r.state}}));
    }
    Student student{field("name"), field("email"), field("hd"), field("verified") == "true"};
    if (student.email.empty())
        return html(400, errorPage(400, "invalid_request", "The test student needs an e-mail address."));
    return grant(s, r, std::move(student), now);
}

Reply token(StandIn& s, const Received& in, Clock::time_point now) {
    auto field = [&](std::string_view name) { return http::queryValue(in.body, name); };
    // The client's id and secret are checked before the code is looked up, so a caller without
    // them can neither learn whether a code exists nor revoke its token.
    const std::string clientId = field("client_id");
    if (clientId.empty()) return tokenError(400, "invalid_request", "Could not determine client ID from request.");
    if (clientId != s.settings.clientId) return tokenError(401, "invalid_client", "The OAuth client was not found.");
    if (field("client_secret") != s.settings.clientSecret) return tokenError(401, "invalid_client", "Unauthorized");
    const std::string grantType = field("grant_type");
    if (grantType.empty()) return tokenError(400, "invalid_request", "Missing required parameter: grant_type");
    if (grantType != "authorization_code")
        return tokenError(400, "unsupported_grant_type", "Invalid grant_type: " + grantType);
    const std::string code = field("code");
    if (code.empty()) return tokenError(400, "invalid_request", "Missing required parameter: code");
    auto found = s.codes.find(code);
    if (found == s.codes.end()) return tokenError(400, "invalid_grant", "Malformed auth code.");
    // A reference, not a copy: redeemed and accessToken set below must stay in the map for the
    // next request with this code.
    Grant& g = found->second;
    if (!s.settings.fast) {
        // Tested before expiry, so a repeat that arrives after the code has expired still revokes
        // the token.
        if (g.redeemed) {
            // A code that comes back may have been stolen: its token goes too.
            s.tokens.erase(g.accessToken);
            return tokenError(400, "invalid_grant", "Code was already redeemed.");
        }
        if (g.expires <= now) return tokenError(400, "invalid_grant", "Code has expired.");
    }
    const std::string redirectUri = field("redirect_uri");
    if (redirectUri.empty()) return tokenError(400, "invalid_request", "Missing parameter: redirect_uri");
    // This return, like the ones above it, leaves redeemed unset, so the client can try the code
    // again with the right address.
    if (redirectUri != g.redirectUri) return tokenError(400, "redirect_uri_mismatch", "Bad Request");

    // Normally each redemption that gets here issues a token. In fast mode only the first one for
    // a code does; later ones find it in the map and share it, so repeated redemptions don't make
    // the map grow.
    if (!s.settings.fast || !s.tokens.contains(g.accessToken)) {
        auto random = randomHex(32);
        if (!random) return tokenError(500, "server_error", "No random bytes for a token.");
        if (!s.settings.fast) prune(s.tokens, now);
        g.accessToken = "ya29." + *random;
        s.tokens[g.accessToken] = Issued{g.student, now + s.settings.tokenLifetime};
    }
    // Set only once the token is stored, so a failure of the random generator doesn't use up the
    // code.
    g.redeemed = true;
    // Whole seconds, 3599 by default. Fast mode reports the same number although its tokens don't
    // expire.
    const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(s.settings.tokenLifetime).count();
    return json(200, "{\"access_token\":" + escape::jsonQuote(g.accessToken) +
                         ",\"expires_in\":" + std::to_string(lifetime) + ",\"scope\":" + escape::jsonQuote(g.scope) +
                         ",\"token_type\":\"Bearer\"}");
}

// The access token of a request: the Authorization header's bearer
// credential, or the access_token parameter.
std::string accessToken(const Received& in) {
    // The scheme matches in any letter case, so "bearer abc" gives "abc". A header with another
    // scheme, or with no blank, falls through to the query parameter.
    std::string_view auth = in.headers.get("Authorization");
    if (auto blank = auth.find(' ');
        blank != std::string_view::npos && escape::equalFold(auth.substr(0, blank), "Bearer"))
        return std::string(auth.substr(blank + 1));
    return http::queryValue(in.query, "access_token");
}

Reply userInfo(const StandIn& s, const Received& in, Clock::time_point now) {
    const std::string token = accessToken(in);
    if (token.empty())
        return apiError(401,
                        "Request is missing required authentication credential. Expected OAuth 2 access token, "
                        "login cookie or other valid authentication credential.",
                        "UNAUTHENTICATED");
    auto found = s.tokens.find(token);
    // Unknown and expired tokens get the same answer. An expired one stays in the map, which is
    // const here, until prune() removes it.
    if (found == s.tokens.end() || (!s.settings.fast && found->second.expires <= now))
        return apiError(401,
                        "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                        "cookie or other valid authentication credential.",
                        "UNAUTHENTICATED");
    const Student& st = found->second.student;
    // The picture's address uses the host the client asked for, so it leads back to the avatar
    // path that answer() serves.
    const std::string host(in.headers.get("Host"));
    std::string body =
        "{\"id\":" + escape::jsonQuote(accountId(st.email)) + ",\"email\":" + escape::jsonQuote(st.email) +
        ",\"verified_email\":" + (st.verified ? "true" : "false") + ",\"name\":" + escape::jsonQuote(st.name) +
        ",\"picture\":" + escape::jsonQuote("http://" + host + "/avatar.svg");
    // Left out altogether for an account without a managing domain, rather than sent as an empty
    // string.
    if (!st.hd.empty()) body += ",\"hd\":" + escape::jsonQuote(st.hd);
    body += "}";
    return json(200, std::move(body));
}

constexpr std::string_view kAvatar =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 96 96"><circle cx="48" cy="48" r="48" fill="#1a73e8"/>)"
    R"(<circle cx="48" cy="38" r="16" fill="#fff"/><path d="M18 80c6-16 18-22 30-22s24 6 30 22" fill="#fff"/></svg>)";

}  // namespace

std::span<const Student> testStudents() {
    return kStudents;
}

std::string accountId(std::string_view email) {
    // FNV-1a over the address in lower case: stable across runs and builds.
    std::uint64_t h = 14695981039346656037ull;
    for (char c : email) {
        // Lower case gives "Ada@" and "ada@" the same id. The cast keeps bytes above 127 from
        // being sign-extended, which would change the hash on platforms where char is signed.
        h ^= static_cast<unsigned char>(escape::lower(c));
        h *= 1099511628211ull;
    }
    char digits[24];
    // A leading 1 and 20 zero-padded digits make 21 for any hash, as the largest 64-bit value has
    // 20 digits. With the terminator that is 22 of the 24 bytes.
    std::snprintf(digits, sizeof digits, "1%020llu", static_cast<unsigned long long>(h));
    return digits;
}

std::string signInUrlFor(std::string_view redirectUri) {
    const auto parts = http::splitAddress(redirectUri);
    // Both parts are needed to build an absolute address. The redirect address's own path and
    // query are dropped.
    if (!parts || parts->scheme.empty() || parts->authority.empty()) return {};
    return std::string(parts->scheme) + "://" + std::string(parts->authority) + "/api/auth/signin";
}

Reply answer(StandIn& s, const Received& in, Clock::time_point now) {
    // A known path with an unsuitable method, such as GET on the approve path, matches no branch
    // and ends as a 404. The avatar and the 404 return early, so they go out without the no-store
    // header set at the end.
    const bool get = in.method == "GET" || in.method == "HEAD";
    const bool post = in.method == "POST";
    Reply r;
    if (in.path == "/" && get)
        r = html(200, startPage(s.settings.signInUrl));
    else if (in.path == kAuthPath && (get || post))
        r = authorize(s, in, now);
    else if (in.path == kApprovePath && post)
        r = approve(s, in, now);
    else if (in.path == kTokenPath && post)
        r = token(s, in, now);
    else if (in.path == kUserInfoPath && get)
        r = userInfo(s, in, now);
    else if (in.path == "/avatar.svg" && get)
        return bodyReply(200, "image/svg+xml", std::string(kAvatar));
    else
        return notFound();
    // Codes, tokens and pages that carry them are never kept by caches.
    r.response.headers.set("Cache-Control", "no-store");
    return r;
}

}  // namespace provider
