#pragma once
// Sessions this instance validated recently, so that the proxies' check,
// which comes with every request of every protected page, is answered
// without a statement. A logout through this instance drops its entry at
// once; one elsewhere, or a revocation in the database, takes effect when
// the entry is older than the cache's time and the one statement that
// validates it again has answered.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/handlers/sessionCookie.hpp"
#include "internal/models/session.hpp"
#include "net/task.hpp"
#include "net/wakeup.hpp"
#include "record/record.hpp"

namespace handlers {

// What the check answers with, ready for its headers.
struct CheckedSession {
    std::string user;   // X-Auth-Request-User
    std::string email;  // X-Auth-Request-Email
    record::Time expiresAt{};
};
CheckedSession checkedOf(const models::Session& s);

// A value for an X-Auth-Request-* header: every byte outside 0x21-0x7E,
// and "%" itself, as "%" and two upper-case hexadecimal digits.
std::string headerSafe(std::string_view value);

class SessionCache {
public:
    using Steady = std::chrono::steady_clock;
    static constexpr std::size_t kCapacity = 16384;
    // How long the one check that validates a session keeps the others
    // waiting for it, or answered from the old entry, before another
    // check takes over.
    static constexpr std::chrono::seconds kRefreshWindow{1};

    // ttl 0 keeps nothing.
    explicit SessionCache(std::chrono::seconds ttl, std::size_t capacity = kCapacity)
        : ttl_(ttl), capacity_(capacity) {}

    // The wall clock in the unit of stored times.
    static record::Time wallNow() {
        return std::chrono::floor<record::Time::duration>(std::chrono::system_clock::now());
    }

    // What find tells a check.
    struct Lookup {
        std::optional<CheckedSession> session;  // the answer, from memory
        // Otherwise, when set: another check is validating the session;
        // wait for it, then look again. When neither is set, the caller
        // validates it, and then calls put or drop.
        std::shared_ptr<net::Wakeup> validation;
    };

    // The session, when it was validated less than ttl before now and has
    // not expired by wallNow. A check that finds none starts validating
    // it, and the checks that come meanwhile (a busy page sends its every
    // request's at once) wait for it when they name their loop in waitOn,
    // or are answered from an old entry, so that they cost one statement
    // between them.
    Lookup find(const TokenHash& hash, Steady::time_point now, record::Time wallNow,
                const net::Executor* waitOn = nullptr);
    // Remembers a session just validated.
    void put(const TokenHash& hash, CheckedSession session, Steady::time_point now);
    // Forgets a session: signed out, or not found live.
    void drop(const TokenHash& hash);
    // Forgets every session of a student (by CheckedSession::user): signed
    // out everywhere. Rare, so a walk over every entry.
    void dropUser(std::string_view user);
    std::size_t size();

private:
    struct Entry {
        std::optional<CheckedSession> session;              // none before its first validation
        Steady::time_point validatedAt;                     // of session
        std::optional<Steady::time_point> validating;       // since when a check validates it
        std::vector<std::shared_ptr<net::Wakeup>> waiting;  // for that check
    };
    struct Hash {
        std::size_t operator()(const TokenHash& h) const noexcept {
            std::size_t v;
            std::memcpy(&v, h.data(), sizeof v);  // already uniform: a SHA-256
            return v;
        }
    };
    using Entries = std::unordered_map<TokenHash, Entry, Hash>;
    // Wakes what waits on the entry, and takes it out.
    Entries::iterator erase(Entries::iterator it);
    // At capacity: drops what is too old to be answered, and everything
    // when that frees too little, so that the work stays amortised.
    void makeRoom(Steady::time_point now);

    const std::chrono::seconds ttl_;
    const std::size_t capacity_;
    std::mutex mutex_;
    Entries entries_;  // guarded by mutex_
};

}  // namespace handlers
