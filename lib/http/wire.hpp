#pragma once
// The server's side of the wire format, apart from any socket: the bytes
// of an answer, the answers the server gives on its own, which requests it
// refuses, and the status a failed read earns.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// A request line and headers longer than this get 431.
inline constexpr std::size_t kMaxHeaderBytes = (1u << 20) + 4096;
// A body longer than this gets 413; no route of the service reads one.
inline constexpr std::size_t kMaxBodyBytes = 1u << 20;
// A complete body up to this size goes out with Content-Length, a longer
// one chunked.
inline constexpr std::size_t kMaxUnchunkedBody = 2048;

// The bytes of an answer to r. keepAlive comes in as whether the server
// would keep the connection and goes out as whether it may.
std::string serializeResponse(const Request& r, const Response& w, bool& keepAlive);

// An answer the server gives before any route runs, such as
// "400 Bad Request: too many Host headers", which closes its connection.
std::string plainAnswer(int status, std::string_view detail = {});

// Why a well-formed request is refused with 400, empty when it is not.
// Splits the target into the request's path and query on the way.
std::string_view refusal(Request& r);

// The status that answers a request whose reading failed with ec (503
// when memory for it ran out); 0 when the connection closes without an
// answer (the peer left, say).
int readFailureStatus(const boost::system::error_code& ec);

// Whether the client waits for an interim 100 before it sends the body.
bool expectsContinue(const Request& r);

}  // namespace http
