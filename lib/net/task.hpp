#pragma once
// Every asynchronous operation of the service is a coroutine on one of the
// event loops. Its awaits take `net::use`: an operation's error comes back
// as the first element of a tuple, so failures are values on the request
// path and nothing throws across a module.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

template <class T = void>
using Task = boost::asio::awaitable<T>;

inline constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace net
