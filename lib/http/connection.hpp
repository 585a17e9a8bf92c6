#pragma once
// One client connection, from its first byte to its close: requests read
// and parsed from a reused buffer, refused or handed to the handler, their
// answers written, kept alive and pipelined in order.
// Private to lib/http; runs on the connection's loop only.

#include <atomic>

#include "http/conns.hpp"
#include "http/server.hpp"
#include "net/task.hpp"

namespace http {

// What the connections of one server share, set before the first starts.
struct Serving {
    HandlerFunc handler;
    AnswerHook onAnswer;
    std::atomic<bool> draining{false};  // answers close their connections
};

// Serves socket, a connection of loop, until either side closes it or a
// limit or time-out of loop ends it; then closes it.
net::Task<void> serveConnection(const Serving& serving, LoopConns& loop, Conn::Socket socket);

}  // namespace http
