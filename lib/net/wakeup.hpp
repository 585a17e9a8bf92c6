#pragma once
// A coroutine that waits until code on another loop or thread wakes it:
// the wake is posted to the waiter's own loop, so the waiter's state is
// only ever touched there.

#include <boost/asio/post.hpp>
#include <memory>

#include "net/task.hpp"
#include "net/timer.hpp"

namespace net {

class Wakeup {
public:
    explicit Wakeup(const Executor& ex) : timer_(ex, Timer::time_point::max()) {}

    // Suspends until wake, or the caller's cancellation; at once when the
    // wake came first.
    Task<void> wait() {
        if (woken_) co_return;
        co_await timer_.async_wait(net::use);
    }

    // From any thread, once or more, before or during wait. The waiter is
    // kept alive until the wake has run.
    static void wake(std::shared_ptr<Wakeup> w) {
        auto ex = w->timer_.get_executor();
        boost::asio::post(ex, [w = std::move(w)] {
            w->woken_ = true;
            w->timer_.cancel();
        });
    }

private:
    Timer timer_;
    bool woken_ = false;  // on the waiter's loop only
};

}  // namespace net
