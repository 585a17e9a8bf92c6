#pragma once
// An object for each loop, made on the loop's first ask: state that a
// loop's coroutines share without a lock, and that no two loops share.
// The objects live as long as the PerLoop. A loop is known by its
// io_context: one made where an ended one was gets that one's object,
// which the ended loop's work must have left idle (a test's loops).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/task.hpp"

namespace net {

template <class T>
class PerLoop {
public:
    explicit PerLoop(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
    PerLoop(const PerLoop&) = delete;
    PerLoop& operator=(const PerLoop&) = delete;

    // The object of the loop of ex.
    T& on(const Executor& ex) {
        // A thread runs one loop (the service's) or a few in turn (tests'),
        // so the one it found last is nearly always the one it needs, with
        // no lock and no write that another loop sees. The owner is told
        // by a number no other PerLoop gets, never by its address, which a
        // later one may take.
        thread_local Found last;
        const void* loop = &ex.context();
        if (last.owner == id_ && last.loop == loop) return *static_cast<T*>(last.object);
        std::lock_guard lock(mutex_);
        auto it = std::find_if(made_.begin(), made_.end(), [&](const auto& m) { return m.first == loop; });
        T& object = it != made_.end() ? *it->second : *made_.emplace_back(loop, make_()).second;
        last = {id_, loop, &object};
        return object;
    }

private:
    struct Found {
        std::uint64_t owner = 0;
        const void* loop = nullptr;
        void* object = nullptr;
    };
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> ids{0};
        return ids.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    const std::uint64_t id_ = nextId();
    const std::function<std::unique_ptr<T>()> make_;
    std::mutex mutex_;
    std::vector<std::pair<const void*, std::unique_ptr<T>>> made_;  // guarded by mutex_
};

}  // namespace net
