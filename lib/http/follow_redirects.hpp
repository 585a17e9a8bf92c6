#pragma once
// Whether and how the client goes on after a redirect answer: the rule
// alone, apart from the client's I/O.

#include <expected>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/origin.hpp"

namespace http {

inline constexpr int kMaxRequests = 10;  // in one chain of redirects

// 301, 302, 303, 307 and 308: the answers that send a request elsewhere.
bool isRedirect(int status);

// The request a redirect leads to.
struct Redirected {
    std::string method;
    bool keepBody = false;         // the body and its Content-Type go again
    bool keepCredentials = false;  // Authorization and cookies go again
};

// The request that follows an answer of status (301, 302, 303, 307 or
// 308) to method, which carried a body or not, on its way from one origin
// to another; the reason when none may follow:
// - never from https to http, which would send in the clear what was
//   sent encrypted;
// - 301, 302 and 303 go on as GET (HEAD stays HEAD) without the body;
// - 307 and 308 keep the method and the body, so with a body they stay
//   within the origin: a body is never sent to another one;
// - credentials go only to the same origin.
std::expected<Redirected, std::string> followRedirect(int status, std::string_view method, bool hasBody,
                                                      const Origin& from, const Origin& to);

// req turned into the request a redirect leads to: to url, with the
// method of step; without the body and its Content-Type unless step keeps
// them, and without Authorization, Www-Authenticate and cookies unless
// step keeps credentials.
void applyRedirect(ClientRequest& req, std::string url, Redirected step);

}  // namespace http
