#pragma once
// The service's event loops: one io_context per core, each run by exactly
// one thread. A connection lives on one loop for its whole life, so its
// work never runs on two threads at once and needs no strand, and a loop
// never wakes another thread to hand it an event.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "net/task.hpp"

namespace net {

// Whether two executors run on the same loop: a socket of one loop taken
// up by a coroutine of another is moved to it.
bool sameLoop(const Executor& a, const Executor& b);

struct Loops {
    explicit Loops(unsigned count);
    // Shuts every loop down before destroying any: a handler dropped with
    // one loop may hold sockets of another.
    ~Loops();
    Loops(const Loops&) = delete;
    Loops& operator=(const Loops&) = delete;

    boost::asio::io_context& first();
    std::vector<boost::asio::io_context*> all() const;

    // Runs loop 0 on the calling thread and every other loop on a thread of
    // its own, until stop.
    void run();
    void stop();

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops;
};

}  // namespace net
