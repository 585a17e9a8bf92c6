#include "net/loops.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <thread>

namespace net {

namespace asio = boost::asio;

// An io_context whose services can be shut down ahead of its destruction.
struct Loops::Loop : asio::io_context {
    Loop() : asio::io_context(1) {}
    using asio::io_context::shutdown;
    // Loops other than the first may have nothing to do for a while.
    asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(*this);
};

Loops::Loops(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) loops.push_back(std::make_unique<Loop>());
}

Loops::~Loops() {
    for (auto& loop : loops) loop->shutdown();
}

bool sameLoop(const Executor& a, const Executor& b) {
    return &a.context() == &b.context();
}

asio::io_context& Loops::first() {
    return *loops.front();
}

std::vector<asio::io_context*> Loops::all() const {
    std::vector<asio::io_context*> out;
    out.reserve(loops.size());
    for (const auto& loop : loops) out.push_back(loop.get());
    return out;
}

namespace {

// An exception escaping a completion handler is reported and the loop goes
// on serving everyone else.
void runLoop(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "unexpected failure in the event loop: %s\n", e.what());
        }
    }
}

}  // namespace

void Loops::run() {
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([this, i] { runLoop(*loops[i]); });
    runLoop(*loops.front());
}

void Loops::stop() {
    for (auto& loop : loops) {
        loop->busy.reset();
        loop->stop();
    }
}

}  // namespace net
