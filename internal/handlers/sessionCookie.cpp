#include "internal/handlers/sessionCookie.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "escape/escape.hpp"
#include "http/cookie.hpp"
#include "http/headers.hpp"
#include "http/url.hpp"
#include "unguessable/unguessable.hpp"

namespace handlers {

namespace {

constexpr std::size_t kTokenLength = 43;

bool httpsAddress(std::string_view url) {
    const auto parts = http::splitAddress(url);
    return parts && escape::equalFold(parts->scheme, "https");
}

}  // namespace

SessionCookie sessionCookieFor(std::string_view redirectURL, std::int64_t maxAge, std::string_view domain) {
    const bool secure = httpsAddress(redirectURL);
    std::string name = !secure ? "qel_session" : domain.empty() ? "__Host-qel_session" : "__Secure-qel_session";
    return {.name = std::move(name), .secure = secure, .maxAge = maxAge, .domain = std::string(domain)};
}

std::string SessionCookie::set(std::string_view token) const {
    std::string out = name;
    out.append("=").append(token).append("; Path=/");
    if (!domain.empty()) out.append("; Domain=").append(domain);
    out.append("; Max-Age=").append(std::to_string(maxAge)).append("; HttpOnly");
    if (secure) out += "; Secure";
    return out + "; SameSite=Lax";
}

std::string SessionCookie::expired() const {
    // Browsers ignore an expiring "__Host-" or "__Secure-" cookie that
    // lacks Secure, and one whose Domain differs from the cookie's.
    std::string out = name + "=; Path=/";
    if (!domain.empty()) out.append("; Domain=").append(domain);
    out += "; Max-Age=0; HttpOnly";
    if (secure) out += "; Secure";
    return out + "; SameSite=Lax";
}

CookieToken SessionCookie::tokenOf(const http::Request& r) const {
    const auto token = http::cookieValue(r.headers.values("Cookie"), name);
    if (!token) return {};
    if (!wellFormedToken(*token)) return {.present = true, .hash = std::nullopt};
    return {.present = true, .hash = hashToken(*token)};
}

TokenHash hashToken(std::string_view token) {
    // Looked up once: the one-shot SHA256 looks the algorithm up in the
    // library's shared table on every call, which costs twice the hashing
    // of a token and is a lock every loop takes.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    TokenHash hash;
    if (!sha256 || !EVP_Digest(token.data(), token.size(), hash.data(), nullptr, sha256, nullptr))
        SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), hash.data());
    return hash;
}

std::expected<std::string, std::string> newToken() {
    return unguessable::token();
}

bool wellFormedToken(std::string_view text) {
    if (text.size() != kTokenLength) return false;
    for (char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace handlers
