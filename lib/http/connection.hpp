#pragma once
// One client connection, from its first byte to its close: requests read
// and parsed from a reused buffer, refused or handed to the handler, their
// answers written, kept alive and pipelined in order.
// Private to lib/http; runs on the connection's loop only.

#include <atomic>
#include <functional>
#include <memory>

#include "http/deadline_lists.hpp"
#include "http/mux.hpp"
#include "net/task.hpp"

namespace http {

// What the connections of one server share, set before the first starts.
struct Serving {
    HandlerFunc handler;
    AnswerHook onAnswer;
    std::atomic<bool> draining{false};  // answers close their connections
    // Called on a connection's loop once it has closed.
    std::function<void()> closed;
};

// Serves socket, a connection of loop, from loop's thread until either
// side closes it or a limit or time-out of loop ends it; then closes it.
// Its operations hold serving until then.
void serveConnection(std::shared_ptr<const Serving> serving, DeadlineLists& loop, Conn::Socket socket);

}  // namespace http
