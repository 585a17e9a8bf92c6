#include "oauth2/state.hpp"

#include <openssl/crypto.h>

#include "http/cookie.hpp"
#include "http/headers.hpp"
#include "oauth2/random.hpp"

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
    if (const auto colon = url.find("://"); colon != std::string_view::npos) {
        scope.secure = http::equalsIgnoreCase(url.substr(0, colon), "https");
        rest = url.substr(colon + 3);
        const auto slash = rest.find_first_of("/?#");
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    // A ";" or a control byte would end the attribute or break the header.
    for (char c : rest)
        if (c != ';' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) scope.path += c;
    if (scope.path.empty() || scope.path.front() != '/') scope.path.assign(1, '/');
    return scope;
}

std::string cookieAttributes(std::string_view redirectURL, std::string_view maxAge) {
    const CookieScope scope = scopeOf(redirectURL);
    std::string out("; Path=");
    out.append(scope.path).append("; Max-Age=").append(maxAge).append("; HttpOnly; SameSite=Lax");
    if (scope.secure) out += "; Secure";
    return out;
}

constexpr std::size_t kMaxReturnTo = 2048;

}  // namespace

std::expected<std::string, std::string> NewState() { return RandomToken(); }

bool UsableReturnTo(std::string_view returnTo) {
    if (returnTo.empty() || returnTo.size() > kMaxReturnTo || returnTo.front() != '/') return false;
    if (returnTo.size() > 1 && (returnTo[1] == '/' || returnTo[1] == '\\')) return false;
    for (unsigned char c : returnTo)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string StateCookieValue(std::string_view state, std::string_view returnTo) {
    std::string value(state);
    if (!returnTo.empty()) value.append(".").append(Base64URL(returnTo));
    return value;
}

std::string StateCookie(std::string_view value, std::string_view redirectURL) {
    return StateCookieWith(value, StateCookieAttributes(redirectURL));
}

std::string StateCookieAttributes(std::string_view redirectURL) { return cookieAttributes(redirectURL, "600"); }

std::string StateCookieWith(std::string_view value, std::string_view attributes) {
    std::string out;
    out.reserve(kStateCookie.size() + 1 + value.size() + attributes.size());
    out.append(kStateCookie).append("=").append(value).append(attributes);
    return out;
}

std::string ExpiredStateCookie(std::string_view redirectURL) {
    return StateCookieWith("", cookieAttributes(redirectURL, "0"));
}

std::optional<std::string> CheckState(std::string_view state, std::span<const std::string_view> cookieHeaders) {
    if (state.empty()) return std::nullopt;
    const auto kept = http::cookieValue(cookieHeaders, kStateCookie);
    if (!kept) return std::nullopt;
    const std::string_view keptState = kept->substr(0, kept->find('.'));
    if (keptState.size() != state.size() || CRYPTO_memcmp(keptState.data(), state.data(), state.size()) != 0)
        return std::nullopt;
    if (keptState.size() == kept->size()) return std::string();
    // The cookie is the browser's to change: the page is checked again.
    auto returnTo = DecodeBase64URL(kept->substr(keptState.size() + 1));
    if (!returnTo || !UsableReturnTo(*returnTo)) return std::string();
    return std::move(*returnTo);
}

}  // namespace oauth2
