#include "oauth2/random.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace oauth2 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::size_t kTokenBytes = 32;

// One getrandom call serves this many tokens: a system call per sign-in
// costs more than the rest of the redirect.
constexpr std::size_t kPooledTokens = 32;

struct RandomPool {
    unsigned char bytes[kTokenBytes * kPooledTokens];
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

std::expected<std::string, std::string> randomToken() {
    // A forked child must not hand out again the bytes its parent still
    // holds; only the forking thread lives on in the child.
    [[maybe_unused]] static const int atFork = pthread_atfork(nullptr, nullptr, forgetRandomPool);
    RandomPool& pool = randomPool;
    if (pool.next == sizeof pool.bytes) {
        if (auto filled = fillRandom(pool.bytes); !filled) return std::unexpected(filled.error());
        pool.next = 0;
    }
    const std::span<unsigned char> taken(pool.bytes + pool.next, kTokenBytes);
    pool.next += kTokenBytes;
    std::string token = base64URL({reinterpret_cast<const char*>(taken.data()), taken.size()});
    OPENSSL_cleanse(taken.data(), taken.size());
    return token;
}

std::string base64URL(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> decodeBase64URL(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        unsigned v;
        if (c >= 'A' && c <= 'Z')
            v = static_cast<unsigned>(c - 'A');
        else if (c >= 'a' && c <= 'z')
            v = static_cast<unsigned>(c - 'a') + 26;
        else if (c >= '0' && c <= '9')
            v = static_cast<unsigned>(c - '0') + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        acc = (acc << 6 | v) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits left over must be zero, so that each text has one decoding.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace oauth2
