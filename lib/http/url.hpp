#pragma once
// The addresses the client dials: an absolute http:// or https:// URL split
// for dialing, and the address a redirect's Location leads to; and the
// lenient split that settings, pages and cookies read an address by.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/origin.hpp"

namespace http {

// An address as written, split at the first "://": the scheme before it,
// the authority after it up to the first '/', '?' or '#', and the rest.
// Nothing is checked, decoded or folded, so that each reader keeps its own
// rule of what it takes; parseUrl is the dialer's strict reading of it.
struct AddressParts {
    std::string_view scheme;     // possibly empty
    std::string_view authority;  // userinfo and port included
    std::string_view rest;       // path, query and fragment

    // The authority without its userinfo: what follows its last '@'.
    std::string_view hostPort() const;
    // hostPort without the port, and an IPv6 address without its
    // brackets; empty when a '[' is not closed.
    std::string_view host() const;
};

// The parts of text; nothing when it holds no "://".
std::optional<AddressParts> splitAddress(std::string_view text);

// Whether text is an absolute http or https address with a host, as a
// browser could be sent to it (read as splitAddress reads it).
bool isWebAddress(std::string_view text);

// Whether what is sent to text crosses no network in the clear: it names
// a scheme and a host, and the scheme is https or the host this machine.
bool isReachedPrivately(std::string_view text);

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
