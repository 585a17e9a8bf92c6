#pragma once
// Every asynchronous operation of the service is a coroutine on one of the
// event loops.

#include <boost/asio/awaitable.hpp>

namespace http {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace http
