/*
 * Answers session checks from memory and spares the database repeated lookups. A check calls find
 * and gets a session, a wakeup to wait on, or neither; in the last case it validates the session
 * itself and ends with put or drop, both of which wake the checks waiting on the entry. The
 * entries are shared under one mutex, locked by each public method that touches them, while erase
 * and makeRoom run with it already held.
 */
#include "internal/handlers/sessionCache.hpp"

#include "escape/escape.hpp"

namespace handlers {

CheckedSession checkedOf(const models::Session& s) {
    return {.user = headerSafe(s.StudentID), .email = headerSafe(s.Email), .expiresAt = s.ExpiresAt};
}

// For example "a b%" becomes "a%20b%25". Encoding "%" as well keeps two different values from
// giving the same result.
std::string headerSafe(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            escape::appendHex(out, c, escape::kHexUpper);
        }
    }
    return out;
}

SessionCache::Lookup SessionCache::find(const TokenHash& hash, Steady::time_point now, record::Time wallNow,
                                        const net::Executor* waitOn) {
    if (ttl_.count() == 0) return {};
    std::lock_guard lock(mutex_);
    auto it = entries_.find(hash);
    if (it != entries_.end()) {
        Entry& e = it->second;
        const bool ended = e.session && e.session->expiresAt <= wallNow;
        const bool abandoned = e.validating && now - *e.validating >= kRefreshWindow;
        if (!ended && !abandoned) {
            if (e.session && now - e.validatedAt < ttl_) return {e.session, nullptr};
            if (!e.validating) {
                e.validating = now;
                return {};
            }
            // With a ttl of 30 s, an entry validated at 0 s and under validation since 30.2 s
            // still answers other checks until 31 s. After that they wait, and from 31.2 s the
            // next check takes the validation over.
            if (e.session && now - e.validatedAt < ttl_ + kRefreshWindow) return {e.session, nullptr};
            if (!waitOn) return {};
            Lookup wait;
            wait.validation = e.waiting.emplace_back(std::make_shared<net::Wakeup>(*waitOn));
            return wait;
        }
        // A validation that outlasts the window is left to its check,
        // whose put or drop still wakes the checks waiting for it.
        if (abandoned && !ended) {
            e.validating = now;
            return {};
        }
        erase(it);
    }
    if (entries_.size() >= capacity_) makeRoom(now);
    Entry pending;
    pending.validating = now;
    entries_.emplace(hash, std::move(pending));
    return {};
}

void SessionCache::put(const TokenHash& hash, CheckedSession session, Steady::time_point now) {
    if (ttl_.count() == 0) return;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(hash);
    // makeRoom may have taken the entry out while its validation ran, so it is created again here.
    if (it == entries_.end()) {
        if (entries_.size() >= capacity_) makeRoom(now);
        it = entries_.emplace(hash, Entry{}).first;
    }
    Entry& e = it->second;
    e.session = std::move(session);
    e.validatedAt = now;
    e.validating.reset();
    for (auto& w : e.waiting) net::Wakeup::wake(std::move(w));
    e.waiting.clear();
}

void SessionCache::drop(const TokenHash& hash) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(hash); it != entries_.end()) erase(it);
}

void SessionCache::dropUser(std::string_view user) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.session && it->second.session->user == user ? erase(it) : std::next(it);
}

std::size_t SessionCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

SessionCache::Entries::iterator SessionCache::erase(Entries::iterator it) {
    for (auto& w : it->second.waiting) net::Wakeup::wake(std::move(w));
    return entries_.erase(it);
}

void SessionCache::makeRoom(Steady::time_point now) {
    auto tooOld = [&](const Entry& e) { return !e.validating && now - e.validatedAt >= ttl_; };
    for (auto it = entries_.begin(); it != entries_.end();) it = tooOld(it->second) ? erase(it) : std::next(it);
    // With a capacity of 16384, everything goes when more than 14336 entries are left, those under
    // validation included; erase wakes their waiters.
    if (entries_.size() > capacity_ - capacity_ / 8)
        for (auto it = entries_.begin(); it != entries_.end();) it = erase(it);
}

}  // namespace handlers
