#pragma once
// Every asynchronous operation of the service is a coroutine on the one
// io_context.

#include <boost/asio/awaitable.hpp>

namespace http {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace http
