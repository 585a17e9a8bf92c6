#pragma once
// The timer that coroutines of the loops await, bound to the loop's own
// executor (see net::Executor).

#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

#include "net/task.hpp"

namespace net {

using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

}  // namespace net
