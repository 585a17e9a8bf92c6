#pragma once
// The addresses the client dials: an absolute http:// or https:// URL split
// for dialing, and the address a redirect's Location leads to.

#include <expected>
#include <string>
#include <string_view>

#include "http/origin.hpp"

namespace http {

// One absolute http:// or https:// address, split for dialing.
struct Url {
    bool tls = false;
    std::string host;       // without IPv6 brackets
    std::string port;       // always set
    std::string hostPort;   // "host:port", brackets kept, for messages
    std::string hostField;  // the Host header: the port only when not the default
    std::string target;     // path and query

    Origin origin() const;
};

// The address, or why it cannot be dialed (the text goes after
// `Get "url": `). Lenient as a dialer is: anything but blanks and control
// bytes passes, a fragment is dropped, userinfo is ignored.
std::expected<Url, std::string> parseUrl(std::string_view text);

// Labels of ASCII letters, digits and inner hyphens, 1 to 63 bytes each,
// joined by dots, 253 bytes at most: a DNS name, such as the domain of an
// address or a host a setting lists.
bool isHostName(std::string_view s);

// Whether host (without IPv6 brackets, any letter case) names this
// machine: "localhost" and names below it, 127.0.0.0/8, ::1.
bool isLoopbackHost(std::string_view host);

// The address a Location value leads to from base (RFC 3986 section 5.2),
// without a fragment. Where base or the value is no URI, what no URI may
// hold is percent-encoded first, as browsers do; one that still does not
// parse (it holds a blank or a control byte) is returned as it is, for
// parseUrl to refuse.
std::string resolveReference(std::string_view base, std::string_view ref);

}  // namespace http
