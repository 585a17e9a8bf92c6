#include "oauth2/state.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "http/headers.hpp"

namespace oauth2 {

namespace {

std::string base64url(std::span<const unsigned char> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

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

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The first value of the named cookie in Cookie headers ("a=1; b=2").
std::optional<std::string_view> cookieValue(std::span<const std::string_view> headers, std::string_view name) {
    for (std::string_view header : headers) {
        while (!header.empty()) {
            const auto semi = header.find(';');
            const std::string_view pair = trim(header.substr(0, semi));
            header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
            std::string_view value = pair.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return std::nullopt;
}

constexpr std::size_t kStateBytes = 32;

// One getrandom call serves this many states: a system call per sign-in
// costs more than the rest of the redirect.
constexpr std::size_t kPooledStates = 32;

struct RandomPool {
    unsigned char bytes[kStateBytes * kPooledStates];
    std::size_t next = sizeof bytes;  // every byte taken
};

// Per thread, so I/O threads never wait for each other.
thread_local RandomPool randomPool;

void forgetRandomPool() {
    OPENSSL_cleanse(randomPool.bytes, sizeof randomPool.bytes);
    randomPool.next = sizeof randomPool.bytes;
}

std::expected<void, std::string> fillRandom(std::span<unsigned char> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("oauth2: cannot read random bytes: " +
                                   std::error_code(errno, std::system_category()).message());
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> NewState() {
    // A forked child must not hand out again the bytes its parent still
    // holds; only the forking thread lives on in the child.
    [[maybe_unused]] static const int atFork = pthread_atfork(nullptr, nullptr, forgetRandomPool);
    RandomPool& pool = randomPool;
    if (pool.next == sizeof pool.bytes) {
        if (auto filled = fillRandom(pool.bytes); !filled) return std::unexpected(filled.error());
        pool.next = 0;
    }
    const std::span<unsigned char> taken(pool.bytes + pool.next, kStateBytes);
    pool.next += kStateBytes;
    std::string state = base64url(taken);
    OPENSSL_cleanse(taken.data(), taken.size());
    return state;
}

std::string StateCookie(std::string_view state, std::string_view redirectURL) {
    return StateCookieWith(state, StateCookieAttributes(redirectURL));
}

std::string StateCookieAttributes(std::string_view redirectURL) { return cookieAttributes(redirectURL, "600"); }

std::string StateCookieWith(std::string_view state, std::string_view attributes) {
    std::string out;
    out.reserve(kStateCookie.size() + 1 + state.size() + attributes.size());
    out.append(kStateCookie).append("=").append(state).append(attributes);
    return out;
}

std::string ExpiredStateCookie(std::string_view redirectURL) {
    return StateCookieWith("", cookieAttributes(redirectURL, "0"));
}

bool CheckState(std::string_view state, std::span<const std::string_view> cookieHeaders) {
    if (state.empty()) return false;
    const auto kept = cookieValue(cookieHeaders, kStateCookie);
    return kept && kept->size() == state.size() && CRYPTO_memcmp(kept->data(), state.data(), state.size()) == 0;
}

}  // namespace oauth2
