#pragma once
// Whether the calling coroutine was cancelled (a deadline ran out): steps
// that would start new network work stop then, so an abandoned operation
// does not go on trying the next connection or address.

#include <boost/asio/this_coro.hpp>

#include "net/task.hpp"

namespace orm {

inline net::Task<bool> callerCancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace orm
