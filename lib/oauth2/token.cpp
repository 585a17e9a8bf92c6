/*
 * Obtains tokens from a token endpoint and sends GET requests that carry them. Exchange and
 * refresh each build the fields of their grant; retrieveToken adds the client's credentials, posts
 * the form and hands the answer to parseTokenResponse. That reads the body through readForm or
 * readJSON into an Answer, and then decides between an error and a Token. Get refreshes first when
 * the expiry is near and writes the new token back to the caller's object. Nothing is kept between
 * calls: what lasts is in the caller's Config and Token.
 */
#include "oauth2/token.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "escape/escape.hpp"
#include "http/form.hpp"
#include "http/headers.hpp"
#include "json/decode.hpp"
#include "oauth2/form.hpp"

namespace oauth2 {

namespace {

using Clock = std::chrono::system_clock;
using Result = std::expected<Token, std::string>;

// A token is renewed this long before it runs out, so that it does not
// expire on the way.
constexpr auto kExpiryMargin = std::chrono::seconds{10};

// What a token answer may hold.
struct Answer {
    // A field the answer lacks stays empty, so an absent and an empty one count as the same.
    std::string accessToken, tokenType, refreshToken;
    // Zero stands for no stated lifetime.
    std::int64_t expiresIn = 0;
    std::string error, errorDescription, errorURI;
};

// Lifetimes are kept within 32 bits, which also keeps the expiry far from
// the clock's limits.
std::int64_t clampSeconds(std::int64_t s) {
    // For example, 10000000000 becomes 2147483647, about 68 years.
    return std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

// An optionally signed decimal integer; out-of-range values are clamped.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
    // A second sign is refused here, since from_chars takes a "-" itself: "--5" would otherwise be
    // read as -5 and negated to 5.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be digits, so "3600s" and "3600.5" are refused. A number too large still
    // passes, because from_chars moves past all its digits before it reports the overflow.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range)
        n = std::numeric_limits<std::int64_t>::max();
    else if (ec != std::errc{})
        return std::nullopt;
    // n is not negative here and at most the 64-bit maximum, so negating it cannot overflow.
    return clampSeconds(negative ? -n : n);
}

// Percent-decoding with "+" read as a blank.
std::expected<std::string, std::string> unescape(std::string_view s) {
    auto decoded = http::unescapeQuery(s);
    if (!decoded) return std::unexpected("invalid URL escape " + escape::quote(decoded.error()));
    return decoded;
}

// A URL-encoded form: pairs split at "&", names and values unescaped. A pair
// holding ";" or a bad escape makes the whole form unreadable; the first
// such fault is the error.
std::expected<Form, std::string> parseForm(std::string_view body) {
    Form form;
    std::optional<std::string> error;
    // After a fault the loop goes on, but only the first error is kept and no form is returned.
    while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        if (pair.find(';') != std::string_view::npos) {
            if (!error) error = "invalid semicolon separator in query";
            continue;
        }
        // Empty pairs are skipped: "a=1&&b=2" gives two fields.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = unescape(pair.substr(0, eq));
        // Only the first "=" splits, so "a=b=c" has the value "b=c"; a pair without "=" is a name
        // with an empty value.
        auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!name || !value) {
            if (!error) error = name ? value.error() : name.error();
            continue;
        }
        form.emplace_back(std::move(*name), std::move(*value));
    }
    if (error) return std::unexpected(std::move(*error));
    return form;
}

std::string formValue(const Form& form, std::string_view name) {
    // The first field of that name wins when it is repeated.
    for (const auto& [n, v] : form)
        if (n == name) return v;
    return {};
}

// An expires_in that is no integer counts as 0 here and leaves the token without an expiry,
// whereas readJSON refuses the answer.
std::expected<Answer, std::string> readForm(std::string_view body) {
    auto form = parseForm(body);
    if (!form) return std::unexpected("oauth2: cannot parse response: " + form.error());
    return Answer{
        .accessToken = formValue(*form, "access_token"),
        .tokenType = formValue(*form, "token_type"),
        .refreshToken = formValue(*form, "refresh_token"),
        .expiresIn = parseSeconds(formValue(*form, "expires_in")).value_or(0),
        .error = formValue(*form, "error"),
        .errorDescription = formValue(*form, "error_description"),
        .errorURI = formValue(*form, "error_uri"),
    };
}

std::expected<Answer, std::string> readJSON(std::string_view body) {
    Answer a;
    json::Number expiresIn;
    // The slots point into a and expiresIn, so both must stay in place until decodeObject returns.
    const json::Slot slots[] = {
        {"access_token", &a.accessToken}, {"token_type", &a.tokenType}, {"refresh_token", &a.refreshToken},
        {"expires_in", &expiresIn},       {"error", &a.error},          {"error_description", &a.errorDescription},
        {"error_uri", &a.errorURI},
    };
    auto fail = [](std::string_view why) { return std::unexpected("oauth2: cannot parse json: " + std::string(why)); };
    if (auto r = json::decodeObject(body, "token", slots); !r) return fail(r.error());
    // The number is kept as its literal text, so that parseSeconds can clamp a huge one and refuse
    // "3600.5" or "1e3". An empty literal leaves expiresIn at 0.
    if (!expiresIn.literal.empty()) {
        const auto seconds = parseSeconds(expiresIn.literal);
        if (!seconds)
            return fail("json: cannot decode number " + expiresIn.literal +
                        " into field token.expires_in of type integer");
        a.expiresIn = *seconds;
    }
    return a;
}

// The media type without parameters, in lower case.
std::string mediaType(std::string_view contentType) {
    // Without a ";" find gives npos and substr takes everything. "Text/Plain ; charset=utf-8" ends
    // up as "text/plain", a blank header as an empty string.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    const auto first = type.find_first_not_of(" \t");
    type = first == std::string_view::npos ? std::string_view{}
                                           : type.substr(first, type.find_last_not_of(" \t") - first + 1);
    return escape::lowered(type);
}

// Posts a token request: the grant's fields plus the client's credentials.
net::Task<Result> retrieveToken(const http::RoundTrip& send, const Config& config, Form fields) {
    // The credentials travel in the body beside the grant's fields, and an empty one is left out
    // rather than sent blank.
    if (!config.ClientID.empty()) fields.emplace_back("client_id", config.ClientID);
    if (!config.ClientSecret.empty()) fields.emplace_back("client_secret", config.ClientSecret);
    http::ClientRequest request{
        .method = "POST",
        .url = config.Endpoint.TokenURL,
        .headers = {},
        .body = encodeForm(std::move(fields)),
        .bodyLimit = kTokenBodyLimit,
    };
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    auto answer = co_await send(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The clock is read once the answer is here, so the lifetime counts from its arrival and not
    // from the sending.
    co_return parseTokenResponse(*answer, Clock::now());
}

net::Task<Result> refresh(const http::RoundTrip& send, const Config& config, const std::string& refreshToken) {
    // Without a refresh token there is nothing to ask with, so no request goes out.
    if (refreshToken.empty()) co_return std::unexpected("oauth2: token expired and refresh token is not set");
    Form fields{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    auto token = co_await retrieveToken(send, config, std::move(fields));
    // Providers need not send the refresh token again; the old one stays good.
    if (token && token->RefreshToken.empty()) token->RefreshToken = refreshToken;
    co_return token;
}

}  // namespace

std::string Token::Type() const {
    if (escape::equalFold(TokenType, "bearer") || TokenType.empty()) return "Bearer";
    if (escape::equalFold(TokenType, "mac")) return "MAC";
    if (escape::equalFold(TokenType, "basic")) return "Basic";
    return TokenType;
}

std::expected<Token, std::string> parseTokenResponse(const http::ClientResponse& answer, Clock::time_point now) {
    // A body that could not be read in full fails first, whatever the status, so that a partial
    // answer is not parsed.
    if (!answer.bodyError.empty()) return std::unexpected("oauth2: cannot fetch token: " + answer.bodyError);
    const std::string_view body = std::string_view(answer.body).substr(0, kTokenBodyLimit);
    const bool failed = answer.status < 200 || answer.status > 299;
    auto fetchFailure = [&] {
        std::string status = std::to_string(answer.status);
        if (!answer.reason.empty()) status += " " + answer.reason;
        return std::unexpected("oauth2: cannot fetch token: " + status + "\nResponse: " + std::string(body));
    };

    const std::string media = mediaType(answer.headers.get("Content-Type"));
    // A missing or unknown media type is read as JSON too.
    auto read = media == "application/x-www-form-urlencoded" || media == "text/plain" ? readForm(body) : readJSON(body);
    if (!read) {
        // With a failing status an unreadable body is no surprise; the status and the body tell
        // more than the parser's complaint.
        if (failed) return fetchFailure();
        return std::unexpected(std::move(read.error()));
    }
    Answer& a = *read;
    // The error field is looked at before the status, so an error sent with status 200 fails as
    // well, even beside an access_token.
    if (!a.error.empty()) {
        std::string text = "oauth2: " + escape::quote(a.error);
        if (!a.errorDescription.empty()) text += " " + escape::quote(a.errorDescription);
        if (!a.errorURI.empty()) text += " " + escape::quote(a.errorURI);
        return std::unexpected(std::move(text));
    }
    if (failed) return fetchFailure();
    if (a.accessToken.empty()) return std::unexpected("oauth2: server response missing access_token");

    Token token{std::move(a.accessToken), std::move(a.tokenType), std::move(a.refreshToken), std::nullopt};
    // With 3600 the token expires an hour after now. A negative value gives an expiry in the past,
    // so the next Get refreshes at once; zero leaves Expiry unset, and Get then never refreshes.
    if (a.expiresIn != 0) token.Expiry = now + std::chrono::seconds{a.expiresIn};
    return token;
}

net::Task<std::expected<Token, std::string>> Exchange(const http::RoundTrip& send, const Config& config,
                                                      std::string code) {
    Form fields{{"grant_type", "authorization_code"}, {"code", std::move(code)}};
    // Sent only when configured.
    if (!config.RedirectURL.empty()) fields.emplace_back("redirect_uri", config.RedirectURL);
    co_return co_await retrieveToken(send, config, std::move(fields));
}

net::Task<http::ClientResult> Get(const http::RoundTrip& send, const Config& config, Token& token, std::string url,
                                  std::size_t bodyLimit) {
    // With an expiry of 12:00:00 the refresh begins just after 11:59:50.
    if (token.Expiry && *token.Expiry - kExpiryMargin < Clock::now()) {
        auto fresh = co_await refresh(send, config, token.RefreshToken);
        // On failure the caller's token is left as it was and the GET is not sent.
        if (!fresh) co_return std::unexpected("Get " + escape::quote(url) + ": " + fresh.error());
        // The caller's token is replaced before the GET goes out, so the new one is kept even when
        // that request fails.
        token = std::move(*fresh);
    }
    http::ClientRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers.set("Authorization", token.Type() + " " + token.AccessToken);
    request.bodyLimit = bodyLimit;
    co_return co_await send(std::move(request));
}

}  // namespace oauth2
