#pragma once
// Where a browser may be sent after signing in or out: a page of this
// host, or of one of the institution's application hosts that the
// deployment lists.

#include <string>
#include <string_view>
#include <vector>

namespace oauth2 {

// A listed host: exact ("apps.qel.edu"), or "*." and a domain
// ("*.qel.edu"), which takes every host below the domain but not the
// domain itself. In lower case.
struct HostPattern {
    std::string host;
    bool subdomains = false;

    bool matches(std::string_view host) const;  // host in any letter case
};

// The patterns of a comma list ("apps.qel.edu,*.lib.qel.edu"). An entry
// that is no host name (an empty one, one with a blank) goes to refused,
// for the warning that names it.
struct HostList {
    std::vector<HostPattern> hosts;
    std::vector<std::string> refused;
};
HostList parseHostList(std::string_view list);

struct ReturnTo {
    std::vector<HostPattern> hosts;

    // Whether the browser may be sent to text: a usableReturnTo path, or an
    // absolute "https://" address on a listed host ("http://" only for a
    // loopback host), with no userinfo, no blank, backslash or control
    // byte, at most 2,048 bytes.
    bool usable(std::string_view text) const;
    // Whether the Origin header value ("https://apps.qel.edu[:port]") is
    // that of a listed host, on the scheme usable takes for it.
    bool listedOrigin(std::string_view origin) const;
};

// Whether returnTo is a page of this host to which the browser may be sent
// back: a path (starting with "/" but not "//" or "/\", which browsers read
// as another host), without control bytes, at most 2,048 bytes.
bool usableReturnTo(std::string_view returnTo);

}  // namespace oauth2
