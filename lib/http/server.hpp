#pragma once
// The HTTP/1.0 and 1.1 server: one coroutine per connection, keep-alive
// and pipelined requests answered in order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/mux.hpp"
#include "net/task.hpp"

namespace boost::asio {
class io_context;
}

namespace http {

// What a server allows its clients. A time-out of zero is none.
struct Options {
    // From a request's first byte, its header must arrive within this, and
    // then its body: otherwise 408, and the connection is closed.
    std::chrono::seconds readTimeout{60};
    // A connection with no byte of a request yet, new or between requests,
    // is closed after this, without an answer.
    std::chrono::seconds idleTimeout{75};
    // An answer the client does not take within this: the connection is
    // closed.
    std::chrono::seconds writeTimeout{60};
    // Connections open at once. At the limit, or when accepting fails for
    // want of descriptors, the longest-idle ones are closed to make room,
    // and then those that have been sending their header the longest;
    // with none of either, accepting pauses.
    std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
    // Bytes that requests being read may hold in buffers, over all
    // connections: a read that would pass it waits for room, within the
    // read time-out, and when large requests fill it the connections
    // holding the most are answered 503 and closed.
    std::size_t bufferBudget = std::size_t{256} << 20;
};

struct Server;

// Binds address: "host:port" with an IP address or "localhost" as the
// host, or ":port" for every interface. The error text reads like
// "listen tcp :8080: bind: Address already in use". The listener runs on
// the first loop and deals connections to all of them in turn; each loop
// must be run by one thread only. Its clients get what options allow.
std::expected<std::shared_ptr<Server>, std::string> Listen(std::vector<boost::asio::io_context*> loops,
                                                           std::string_view address, const Options& options = {});
std::expected<std::shared_ptr<Server>, std::string> Listen(boost::asio::io_context& io, std::string_view address,
                                                           const Options& options = {});

// The port actually bound (useful with port 0).
std::uint16_t boundPort(const Server& server);

// Client connections open now.
std::size_t openConnections(const Server& server);
// Those of them parked now: waiting for their next request without a
// coroutine. Each loop counts its own, so the call waits for every loop to
// run: make it from a thread that runs none of them.
std::size_t parkedConnections(const Server& server);

// Bytes requests hold of the buffer budget now, and the connections
// answered 503 for want of it so far.
std::size_t bufferedBytes(const Server& server);
std::uint64_t shedConnections(const Server& server);

// Starts accepting connections and serving handler on them.
void Serve(const std::shared_ptr<Server>& server, HandlerFunc handler, AnswerHook onAnswer = {});

// From now on every answer closes its connection (Connection: close), so
// clients move elsewhere; the server still accepts and serves.
void startDraining(Server& server);

// Drains, stops accepting (the connections the kernel has completed by
// then are taken in and served), closes idle connections, lets requests
// in flight finish (at most grace), then closes what is left. Runs on
// the first loop of the server.
net::Task<void> Shutdown(std::shared_ptr<Server> server, std::chrono::milliseconds grace);

}  // namespace http
