#pragma once
// Where a request goes, as far as trust goes: what the client's redirect
// rule and the browsers' same-origin checks compare.

#include <string>

namespace http {

struct Origin {
    bool tls = false;
    std::string host;  // in lower case, without IPv6 brackets
    std::string port;  // always set: the scheme's default when the address names none
    friend bool operator==(const Origin&, const Origin&) = default;
};

}  // namespace http
