/*
 * Reads parameters out of received requests and builds replies and redirect addresses, keeping no
 * state between calls.
 */
#include "provider/google.hpp"

#include "http/form.hpp"
#include "oauth2/form.hpp"

namespace provider {

std::string authParam(const Received& in, std::string_view name) {
    std::string v = http::queryValue(in.query, name);
    // A value that comes back empty from the query counts as lacking, so a POST then looks in its
    // body.
    return v.empty() && in.method == "POST" ? http::queryValue(in.body, name) : v;
}

std::string callbackLocation(std::string_view redirect,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
    std::string out(redirect);
    // With the pair code and abc, "/cb" becomes "/cb?code=abc" and "/cb?x=1" becomes
    // "/cb?x=1&code=abc".
    char sep = redirect.find('?') == std::string_view::npos ? '?' : '&';
    for (const auto& [name, value] : params) {
        out += sep;
        out += oauth2::queryEscape(name);
        out += '=';
        out += oauth2::queryEscape(value);
        sep = '&';
    }
    return out;
}

Reply bodyReply(int status, std::string_view contentType, std::string body) {
    Reply r;
    r.response.status = status;
    r.response.headers.set("Content-Type", contentType);
    r.response.body = std::move(body);
    return r;
}

}  // namespace provider
