#include "oauth2/state.hpp"

#include <openssl/crypto.h>

#include "escape/escape.hpp"
#include "http/cookie.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"
#include "unguessable/unguessable.hpp"

namespace oauth2 {

namespace {

struct CookieScope {
    std::string path;
    bool secure = false;
};

// The path and scheme of the redirect address decide where the browser
// sends the cookie back.
CookieScope scopeOf(std::string_view url) {
    CookieScope scope;
    std::string_view rest = url;
    if (const auto parts = http::splitAddress(url)) {
        scope.secure = escape::equalFold(parts->scheme, "https");
        rest = parts->rest;
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    // A ";" or a control byte would end the attribute or break the header.
    for (char c : rest)
        if (c != ';' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) scope.path += c;
    if (scope.path.empty() || scope.path.front() != '/') scope.path.assign(1, '/');
    return scope;
}

// Characters of the state that name its cookie: enough that two sign-ins
// of one browser within ten minutes do not meet.
constexpr std::size_t kNameChars = 8;

}  // namespace

std::expected<std::string, std::string> newState() {
    return unguessable::token();
}

std::string StateCookies::name(std::string_view state) const {
    if (state.size() < kNameChars) return {};
    return prefix + std::string(state.substr(0, kNameChars));
}

std::string StateCookies::set(std::string_view state, std::string_view returnTo) const {
    std::string out = name(state);
    out.append("=").append(state);
    if (!returnTo.empty()) out.append(".").append(escape::base64URL(returnTo));
    return out.append(attributes);
}

std::string StateCookies::expired(std::string_view state) const {
    return name(state) + "=" + expiredAttributes;
}

std::vector<std::string> StateCookies::expiredOldest(std::span<const std::string_view> cookieHeaders) const {
    const auto held = http::cookieNames(cookieHeaders, prefix);
    std::vector<std::string> out;
    for (std::size_t i = 0; i + kHeld <= held.size(); ++i)
        out.push_back(std::string(held[i]) + "=" + expiredAttributes);
    return out;
}

std::optional<std::string> StateCookies::check(std::string_view state,
                                               std::span<const std::string_view> cookieHeaders) const {
    const std::string cookieName = name(state);
    if (cookieName.empty()) return std::nullopt;
    // Two of one name: one was planted, and which is ours cannot be told.
    const auto kept = http::cookieValues(cookieHeaders, cookieName);
    if (kept.size() != 1) return std::nullopt;
    const std::string_view value = kept.front();
    const std::string_view keptState = value.substr(0, value.find('.'));
    if (keptState.size() != state.size() || CRYPTO_memcmp(keptState.data(), state.data(), state.size()) != 0)
        return std::nullopt;
    if (keptState.size() == value.size()) return std::string();
    // The cookie is the browser's to change: the page is checked again.
    auto page = escape::decodeBase64URL(value.substr(keptState.size() + 1));
    if (!page || !returnPages.usable(*page)) return std::string();
    return std::move(*page);
}

StateCookies stateCookiesFor(std::string_view redirectURL, ReturnTo returnTo) {
    const CookieScope scope = scopeOf(redirectURL);
    const std::string path = scope.secure ? "/" : scope.path;
    auto attributes = [&](std::string_view maxAge) {
        std::string out("; Path=");
        out.append(path).append("; Max-Age=").append(maxAge).append("; HttpOnly; SameSite=Lax");
        if (scope.secure) out += "; Secure";
        return out;
    };
    return {.prefix = scope.secure ? "__Host-qel_state_" : "qel_state_",
            .attributes = attributes("600"),
            .expiredAttributes = attributes("0"),
            .returnPages = std::move(returnTo)};
}

}  // namespace oauth2
