#pragma once
// Every asynchronous operation of the service is a coroutine on one of the
// event loops. Its awaits take `net::use`: an operation's error comes back
// as the first element of a tuple, so failures are values on the request
// path and nothing throws across a module.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

// A loop's own executor. Coroutines and the sockets and timers they await
// name it rather than the type-erased any_io_executor, whose copying,
// work tracking and destruction each operation would otherwise pay for in
// calls the compiler cannot inline.
using Executor = boost::asio::io_context::executor_type;

template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

inline constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{});

}  // namespace net
