#pragma once
// An outgoing request of the HTTP client, as the client's tests and the
// fakes' tests build them.

#include <string>

#include "http/message.hpp"

namespace testsupport {

inline http::ClientRequest clientRequest(std::string method, std::string url, std::string body = "") {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

}  // namespace testsupport
