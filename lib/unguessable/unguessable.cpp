#include "unguessable/unguessable.hpp"

#include "escape/escape.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace unguessable {

namespace {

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
            return std::unexpected("cannot read random bytes: " +
                                   std::error_code(errno, std::system_category()).message());
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> token() {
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
    std::string token = escape::base64URL({reinterpret_cast<const char*>(taken.data()), taken.size()});
    OPENSSL_cleanse(taken.data(), taken.size());
    return token;
}

}  // namespace unguessable
