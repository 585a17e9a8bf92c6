#pragma once
// Idle connections kept for reuse, shared by every loop. A connection
// idles on the loop it last served; a taker prefers one of its own loop,
// else moves one of another loop over, so that the connection's waits
// complete where they are awaited instead of hopping between threads.
//
// Conn has `bool on(const Loop&)` (whether it is watched by that loop),
// `bool moveTo(const Loop&)` (false when it was lost on the way) and `bool
// alive()` (whether it still looks usable, without waiting; a system call).
// Clock is a std::chrono clock.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace net {

// The probeAfter of the service's pools (the HTTP client's and the
// database's): a connection given back less than this long ago is handed
// out without a look, as Limits explains.
inline constexpr std::chrono::milliseconds kProbeAfterIdle{1};

template <class Conn, class Clock>
class IdlePool {
    static_assert(std::chrono::is_clock_v<Clock>);

public:
    struct Limits {
        std::size_t perKey = 0;                // idle ones kept for one key
        std::size_t total = 0;                 // and for all keys together
        typename Clock::duration expiry = {};  // idle longer: closed; zero: no limit
        // Idle at least this long: looked at with alive() before it is
        // handed out; zero: always. The look costs a system call and cannot
        // see a close while the request is on its way, which leaves about a
        // round trip open whatever it finds; on a connection given back
        // less than that long ago it would shut no more than it leaves.
        typename Clock::duration probeAfter = {};
    };
    using Dropped = std::vector<std::unique_ptr<Conn>>;

    explicit IdlePool(Limits limits) : limits_(limits) {}

    // The most recently idle connection of key on loop, else the most
    // recently idle one of any loop, moved to loop. One that fails to move
    // or is found closed (when idle for probeAfter) goes to drop and the
    // next is looked at, while tries, which counts down per connection
    // looked at, lasts; expired ones go to drop as well. drop runs outside
    // the pool's lock.
    template <class Loop, class Drop>
    std::unique_ptr<Conn> take(const std::string& key, const Loop& loop, std::size_t& tries, Drop&& drop) {
        while (tries > 0) {
            std::unique_ptr<Conn> conn;
            bool probe = true;
            Dropped expired;
            {
                std::lock_guard lock(mutex_);
                auto it = idle_.find(key);
                if (it == idle_.end()) return nullptr;
                auto& list = it->second;  // oldest first
                const auto now = Clock::now();
                expire(list, now, expired);
                if (!list.empty()) {
                    auto local =
                        std::find_if(list.rbegin(), list.rend(), [&](const Idle& i) { return i.conn->on(loop); });
                    auto chosen = local == list.rend() ? std::prev(list.end()) : std::prev(local.base());
                    conn = std::move(chosen->conn);
                    probe = now - chosen->since >= limits_.probeAfter;
                    list.erase(chosen);
                }
                if (list.empty()) idle_.erase(it);
            }
            for (auto& e : expired) drop(std::move(e));
            if (!conn) return nullptr;
            --tries;
            if (conn->moveTo(loop) && (!probe || conn->alive())) return conn;
            drop(std::move(conn));
        }
        return nullptr;
    }

    // Keeps conn idle under key unless that would pass a limit. What leaves
    // the pool (expired connections, and conn when it is not kept), for the
    // caller to close outside the lock.
    Dropped put(const std::string& key, std::unique_ptr<Conn> conn) {
        Dropped dropped;
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        std::size_t total = 0;
        for (auto it = idle_.begin(); it != idle_.end();) {
            expire(it->second, now, dropped);
            total += it->second.size();
            it = it->second.empty() ? idle_.erase(it) : std::next(it);
        }
        auto found = idle_.find(key);
        const std::size_t forKey = found == idle_.end() ? 0 : found->second.size();
        if (forKey < limits_.perKey && total < limits_.total)
            idle_[key].push_back({std::move(conn), now});
        else
            dropped.push_back(std::move(conn));
        return dropped;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto& [key, list] : idle_) total += list.size();
        return total;
    }

private:
    struct Idle {
        std::unique_ptr<Conn> conn;
        typename Clock::time_point since;
    };

    // Moves the connections of list idle for longer than the limit to out.
    void expire(std::vector<Idle>& list, typename Clock::time_point now, Dropped& out) const {
        if (limits_.expiry == Clock::duration::zero()) return;
        auto fresh = std::ranges::find_if(list, [&](const Idle& i) { return now - i.since < limits_.expiry; });
        for (auto it = list.begin(); it != fresh; ++it) out.push_back(std::move(it->conn));
        list.erase(list.begin(), fresh);
    }

    const Limits limits_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Idle>> idle_;  // guarded by mutex_; oldest first
};

}  // namespace net
