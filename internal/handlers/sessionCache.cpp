#include "internal/handlers/sessionCache.hpp"

namespace handlers {

std::optional<CheckedSession> SessionCache::find(const TokenHash& hash, Steady::time_point now, record::Time wallNow) {
    if (ttl_.count() == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(hash);
    if (it == entries_.end()) return std::nullopt;
    if (now - it->second.validatedAt >= ttl_ || it->second.session.expiresAt <= wallNow) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.session;
}

void SessionCache::put(const TokenHash& hash, CheckedSession session, Steady::time_point now) {
    if (ttl_.count() == 0) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && !entries_.contains(hash)) makeRoom(now);
    entries_.insert_or_assign(hash, Entry{std::move(session), now});
}

void SessionCache::drop(const TokenHash& hash) {
    std::lock_guard lock(mutex_);
    entries_.erase(hash);
}

std::size_t SessionCache::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SessionCache::makeRoom(Steady::time_point now) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.validatedAt >= ttl_; });
    if (entries_.size() > capacity_ - capacity_ / 8) entries_.clear();
}

}  // namespace handlers
