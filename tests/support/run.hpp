#pragma once
// Running a coroutine to its end in a test, with a time limit: a task that
// hangs fails its test instead of holding the whole run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "net/task.hpp"

namespace testsupport {

// Long, since it only catches a task that hangs: loading the system's
// certificates under the sanitizers takes seconds on a busy machine.
inline constexpr std::chrono::milliseconds kRunLimit = std::chrono::seconds(60);

// Runs io until task has ended and no other work is left, for at most
// limit. Gives back what the task returned, rethrows what it threw, and
// throws std::runtime_error when it was still running at the limit.
template <class T>
T run(boost::asio::io_context& io, net::Task<T> task, std::chrono::milliseconds limit = kRunLimit) {
    // Shared with the handler: a task past its limit may still end on a
    // later run of the same loop.
    struct Ended {
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::exception_ptr failure;
    };
    auto ended = std::make_shared<Ended>();
    if constexpr (std::is_void_v<T>)
        boost::asio::co_spawn(io, std::move(task), [ended](std::exception_ptr e) {
            ended->failure = e;
            if (!e) ended->value.emplace();
        });
    else
        boost::asio::co_spawn(io, std::move(task), [ended](std::exception_ptr e, T value) {
            ended->failure = e;
            if (!e) ended->value.emplace(std::move(value));
        });
    io.restart();
    io.run_for(limit);
    if (ended->failure) std::rethrow_exception(ended->failure);
    if (!ended->value) throw std::runtime_error("no result within " + std::to_string(limit.count()) + " ms");
    if constexpr (!std::is_void_v<T>) return std::move(*ended->value);
}

// The same on a loop of its own.
template <class T>
T run(net::Task<T> task, std::chrono::milliseconds limit = kRunLimit) {
    boost::asio::io_context io;
    return run(io, std::move(task), limit);
}

}  // namespace testsupport
