#pragma once
// Connecting: the hosts and ports the settings list, each name looked up
// on the loop, one attempt per address in order, and libpq's own checks
// of each server (target_session_attrs among them) on every attempt.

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

// Tries every address of every host the settings name, in order; the error
// lists each attempt's cause:
//     failed to connect to `user=u database=d`: <one cause>
// or the same with each cause on a line of its own, after a tab.
net::Task<std::expected<Connected, Error>> dial(net::Executor ex, const Settings& settings);

}  // namespace orm
