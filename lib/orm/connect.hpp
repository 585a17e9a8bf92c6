#pragma once
// Connecting: the hosts and ports the settings list, each name looked up
// on the loop, one attempt per address in order, and libpq's own checks
// of each server (target_session_attrs among them) on every attempt.

#include <chrono>
#include <expected>

#include "net/task.hpp"
#include "orm/dsn.hpp"
#include "orm/error.hpp"
#include "orm/pq.hpp"

namespace orm {

// A connection made, in non-blocking mode, and its socket watched from
// the loop it was made on.
struct Connected {
    PgConn pg;  // declared first, so the watch closes before libpq does
    pq::Socket socket;
};

// Adds libpq's connect_timeout and its TCP keepalive and tcp_user_timeout
// keywords for the two times (zero adds none), where the connection
// string did not set them itself.
void addTimeouts(Settings& settings, std::chrono::seconds connect, std::chrono::seconds deadPeer);

// Tries every address of every host the settings name, in order; the error
// lists each attempt's cause:
//     failed to connect to `user=u database=d`: <one cause>
// or the same with each cause on a line of its own, after a tab. An
// attempt that takes longer than connect_timeout fails with "dial error:
// timeout expired" (or "connection error: ..." once the server answered)
// and the next address is tried: libpq's own rule, which it leaves to the
// caller when it does not wait itself.
net::Task<std::expected<Connected, Error>> dial(net::Executor ex, const Settings& settings);

}  // namespace orm
