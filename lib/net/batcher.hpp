#pragma once
// Lookups of one loop sent together, as a log's writes are committed
// together: a lookup made while none is in flight goes at once, alone;
// those made while one is in flight wait for it and then go together, at
// most maxBatch a round trip, the rest in the next. So no lookup waits at
// low load, and under load each round trip carries what came in during
// the one before it.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/task.hpp"
#include "net/wakeup.hpp"

namespace net {

// Answer is default-constructible: a waiter holds one until its batch's
// comes.
template <class Key, class Answer>
class Batcher {
public:
    // Answers the keys of one batch: one answer for each, in their order.
    using Fetch = std::function<Task<std::vector<Answer>>(std::span<const Key>)>;

    Batcher(std::size_t maxBatch, Fetch fetch)
        : maxBatch_(std::max<std::size_t>(1, maxBatch)), fetch_(std::move(fetch)) {}

    // The answer for key, from the batch it went in. Only coroutines of
    // one loop may ask one Batcher.
    Task<Answer> get(Key key) {
        const Executor loop = co_await boost::asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(std::move(key), loop);
        queue_.push_back(waiter);
        if (!sending_) {
            sending_ = true;
            co_await sendNext();
            // What came in meanwhile goes from a coroutine of its own, so
            // that this caller answers now.
            if (queue_.empty())
                sending_ = false;
            else
                boost::asio::co_spawn(loop, sendRest(), boost::asio::detached);
        }
        // A cancelled wait ends no sooner: the answer is on its way.
        while (!waiter->answered) co_await waiter->wakeup.wait();
        co_return std::move(waiter->answer);
    }

private:
    struct Waiter {
        Waiter(Key k, const Executor& ex) : key(std::move(k)), wakeup(ex) {}
        Key key;
        Answer answer{};  // the batch's, once answered
        bool answered = false;
        Wakeup wakeup;
    };

    // Sends the first maxBatch of the queue and hands out their answers.
    Task<void> sendNext() {
        const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), maxBatch_));
        std::vector<std::shared_ptr<Waiter>> batch(queue_.begin(), end);
        queue_.erase(queue_.begin(), end);
        std::vector<Key> keys;
        keys.reserve(batch.size());
        for (const auto& w : batch) keys.push_back(w->key);
        std::vector<Answer> answers = co_await fetch_(keys);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i]->answer = std::move(answers[i]);
            batch[i]->answered = true;
            Wakeup::wake(std::shared_ptr<Wakeup>(batch[i], &batch[i]->wakeup));
        }
    }

    Task<void> sendRest() {
        while (!queue_.empty()) co_await sendNext();
        sending_ = false;
    }

    const std::size_t maxBatch_;
    const Fetch fetch_;
    // Touched on the loop only: whether a batch is in flight, and the
    // lookups that wait for the next.
    bool sending_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace net
