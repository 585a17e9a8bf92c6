#pragma once
// The use of sessions, which the idle time-out reads from the sessions
// table: this instance writes each session's use at most once an
// interval, and the writes go out together, one statement a second at
// most, started off the answers' path.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/handlers/sessionCookie.hpp"
#include "net/task.hpp"
#include "net/wakeup.hpp"

namespace handlers {

class SessionUse {
public:
    using Steady = std::chrono::steady_clock;
    // Sessions whose last write is remembered; past it, the oldest are
    // forgotten, and their next use is written again.
    static constexpr std::size_t kCapacity = 65536;
    static constexpr std::chrono::seconds kBatchEvery{1};
    // Writes that a batch of sessions was used now.
    using Write = std::function<net::Task<void>(std::vector<TokenHash>)>;

    // Each session's use is written at most once an interval: often enough
    // for an idle time-out ten times as long.
    static std::chrono::seconds intervalFor(std::chrono::seconds idleTimeout);

    SessionUse(std::chrono::seconds interval, Write write, std::size_t capacity = kCapacity)
        : interval_(interval), write_(std::move(write)), capacity_(capacity) {}

    // An answer used the session. Unless this instance wrote its use less
    // than an interval ago, the use is written within a second, by a
    // writer started on loop when none is running.
    void used(const TokenHash& hash, const net::Executor& loop);
    // At shutdown: no writer starts from now on, and the one running, if
    // any, is given up to limit to write what it holds.
    net::Task<void> finish(std::chrono::milliseconds limit);

    // The policy, apart for tests. Whether a use at now is to be written;
    // it is then queued.
    bool note(const TokenHash& hash, Steady::time_point now);
    // The queued uses, once kBatchEvery has passed since the last batch was
    // taken (otherwise none), and forgets them.
    std::vector<TokenHash> take(Steady::time_point now);

private:
    struct Hash {
        std::size_t operator()(const TokenHash& h) const noexcept {
            std::size_t v;
            std::memcpy(&v, h.data(), sizeof v);  // already uniform: a SHA-256
            return v;
        }
    };
    // Writes batches until none is queued.
    net::Task<void> writeBatches();
    // At capacity: forgets what is due anyway, and everything when that
    // frees too little, so that the work stays amortised.
    void makeRoom(Steady::time_point now);

    const std::chrono::seconds interval_;
    const Write write_;
    const std::size_t capacity_;
    std::mutex mutex_;
    // Guarded by mutex_: when each session's use was last queued; the
    // queue; when the last batch was taken; whether a writer runs, whether
    // shutdown has begun, and what finish waits on.
    std::unordered_map<TokenHash, Steady::time_point, Hash> queuedAt_;
    std::vector<TokenHash> queue_;
    Steady::time_point lastBatch_{};
    bool writing_ = false;
    bool finishing_ = false;
    std::shared_ptr<net::Wakeup> finished_;
};

}  // namespace handlers
