#pragma once
// Sessions this instance validated recently, so that the proxies' check,
// which comes with every request of every protected page, is answered
// without a statement. A logout through this instance drops its entry at
// once; one elsewhere, or a revocation in the database, takes effect when
// the entry is older than the cache's time.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/handlers/sessionCookie.hpp"
#include "record/record.hpp"

namespace handlers {

// What the check answers with, ready for its headers.
struct CheckedSession {
    std::string user;   // X-Auth-Request-User
    std::string email;  // X-Auth-Request-Email
    record::Time expiresAt{};
};

class SessionCache {
public:
    using Steady = std::chrono::steady_clock;
    static constexpr std::size_t kCapacity = 16384;

    // ttl 0 keeps nothing.
    explicit SessionCache(std::chrono::seconds ttl, std::size_t capacity = kCapacity)
        : ttl_(ttl), capacity_(capacity) {}

    // The wall clock in the unit of stored times.
    static record::Time wallNow() {
        return std::chrono::floor<record::Time::duration>(std::chrono::system_clock::now());
    }

    // The session, when it was validated less than ttl before now and has
    // not expired by wallNow.
    std::optional<CheckedSession> find(const TokenHash& hash, Steady::time_point now, record::Time wallNow);
    // Remembers a session just validated.
    void put(const TokenHash& hash, CheckedSession session, Steady::time_point now);
    void drop(const TokenHash& hash);
    std::size_t size();

private:
    struct Entry {
        CheckedSession session;
        Steady::time_point validatedAt;
    };
    struct Hash {
        std::size_t operator()(const TokenHash& h) const noexcept {
            std::size_t v;
            std::memcpy(&v, h.data(), sizeof v);  // already uniform: a SHA-256
            return v;
        }
    };
    // At capacity: drops what is too old to be answered, and everything
    // when that frees too little, so that the work stays amortised.
    void makeRoom(Steady::time_point now);

    const std::chrono::seconds ttl_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<TokenHash, Entry, Hash> entries_;  // guarded by mutex_
};

}  // namespace handlers
