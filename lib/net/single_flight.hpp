#pragma once
// One attempt at a time, its result shared: coroutines on any loop that
// ask while an attempt is in flight wait for its result, and those that
// ask within `reuse` of its end get it too, instead of starting another.
// So a flood of askers costs one attempt per `reuse`.

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/task.hpp"
#include "net/wakeup.hpp"

namespace net {

template <class T>
class SingleFlight {
public:
    using Clock = std::chrono::steady_clock;

    explicit SingleFlight(Clock::duration reuse) : reuse_(reuse) {}

    // The result of attempt(), or of the attempt in flight or just ended.
    // attempt must not throw.
    template <class F>
    Task<T> run(F attempt) {
        auto ex = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex_);
            if (last_ && Clock::now() - lastAt_ < reuse_) co_return *last_;
            if (inFlight_) {
                waiter = std::make_shared<Waiter>(ex);
                waiting_.push_back(waiter);
            } else {
                inFlight_ = true;
            }
        }
        if (waiter) {
            co_await waiter->wakeup.wait();
            std::optional<T> shared;
            {
                std::lock_guard lock(mutex_);
                shared = std::move(waiter->result);
            }
            // Empty only when the wait was cancelled: then it is the
            // caller's own attempt.
            if (shared) co_return std::move(*shared);
        }
        T result = co_await attempt();
        remember(result);
        co_return result;
    }

    // Records an attempt made elsewhere (at start-up), as if run had made it.
    void remember(const T& result) {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex_);
            last_ = result;
            lastAt_ = Clock::now();
            inFlight_ = false;
            woken.swap(waiting_);
            for (auto& w : woken) w->result = result;
        }
        for (auto& w : woken) Wakeup::wake(std::shared_ptr<Wakeup>(w, &w->wakeup));
    }

private:
    struct Waiter {
        explicit Waiter(const Executor& ex) : wakeup(ex) {}
        Wakeup wakeup;
        std::optional<T> result;  // guarded by mutex_
    };

    const Clock::duration reuse_;
    std::mutex mutex_;
    bool inFlight_ = false;
    std::optional<T> last_;
    Clock::time_point lastAt_{};
    std::vector<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace net
