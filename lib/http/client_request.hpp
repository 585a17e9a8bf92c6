#pragma once
// A client request as it goes on the wire.

#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/url.hpp"

namespace http {

inline constexpr std::string_view kUserAgent = "qel-signin/1.0";

// Whether s is an HTTP token (RFC 9110 section 5.6.2): a method or a
// field name.
bool isToken(std::string_view s);

// Whether a request of method may go again after it failed half-way: one
// that changes nothing.
bool isReplayable(std::string_view method);

// The request line, Host, a User-Agent unless one is given, the caller's
// fields and Content-Length, then the body; the reason when the method, a
// field name or a field value could not be sent as it is. Host,
// Content-Length, Transfer-Encoding and Connection are the client's own:
// the caller's are left out.
std::expected<std::string, std::string> serializeRequest(const ClientRequest& r, const Url& url);

}  // namespace http
