#pragma once
// What the sign-in operations count: how each callback ended, and how long
// it and each of its outbound calls took.

#include <array>
#include <cstddef>
#include <utility>

#include "metrics/metrics.hpp"
#include "net/task.hpp"

namespace handlers {

enum class Outcome : std::size_t {
    Registered,
    LoggedIn,
    InvalidState,
    CodeMissing,
    TokenExchangeFailed,
    UserInfoFailed,  // no answer, or one that is not a user-info document
    NotAllowed,      // unverified address, or outside the allowed domain
    DatabaseError,   // no database, or a lookup or insert that failed
    OtherAccount,    // the address is stored for another Google account
    Count
};

// How a session check was answered: live or signed out, and whether a
// statement ran for it.
enum class CheckAnswer : std::size_t {
    LiveFromMemory,
    LiveFromDatabase,
    SignedOutFromMemory,
    SignedOutFromDatabase,
    Count
};

struct SignInMetrics {
    std::array<metrics::Counter, static_cast<std::size_t>(Outcome::Count)> outcomes;
    metrics::Histogram callback;
    metrics::Histogram token, userInfo, lookup, insert, session;
    metrics::Counter sessionsCreated, logouts;
    // Checks come with every request of every protected page.
    metrics::Counters<static_cast<std::size_t>(CheckAnswer::Count)> checks;

    void count(Outcome o) noexcept { outcomes[static_cast<std::size_t>(o)].inc(); }
    void count(CheckAnswer a) noexcept { checks.inc(static_cast<std::size_t>(a)); }
    void write(metrics::Exposition& out) const;
};

// Awaits task, observing how long it took into h.
template <class T>
net::Task<T> timed(metrics::Histogram& h, net::Task<T> task) {
    metrics::Timer timer(h);
    co_return co_await std::move(task);
}

}  // namespace handlers
