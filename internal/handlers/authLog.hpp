#pragma once
// The auth log: one line for every end of a sign-in, every sign-out and
// every revocation, so that an operator can answer "why can't this student
// sign in?". Never a token, a code, a secret or a cookie.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/forwarded.hpp"
#include "http/message.hpp"
#include "logfile/writer.hpp"

namespace handlers {

enum class AuthLogFormat { Text, Json };

struct AuthEvent {
    std::string_view event{};    // "signin", "signout", "signout_everywhere", "revoke"
    std::string_view outcome{};  // "registered", "logged_in", "refused", "failed", "ok"
    int status = 0;              // answered; 0: no answer (a revocation by command)
    // Why a sign-in or sign-out did not go through: "cancelled", "state",
    // "unverified", "domain", "other_account", "token_exchange",
    // "userinfo", "database", "cross_site"; empty otherwise.
    std::string_view reason{};
    std::string_view studentId{}, email{};  // when known
    std::string_view client{};              // the client's address
    std::string_view userAgent{};           // cut at kUserAgentBytes
    std::int64_t sessions = -1;             // a revocation's count; -1: none
};

inline constexpr std::size_t kUserAgentBytes = 256;

// The line of e at the time at ("2026-12-17T18:00:00.123Z"), ending in
// "\n". Text: the time, then name=value pairs, values with a blank, a
// quotation mark or a backslash in double quotes; json: one object. In
// both, control bytes are written as \xNN, as the console writes them (in
// JSON as \u00NN, and bytes that are not UTF-8 too), so a line parses
// whatever came in.
std::string authLogLine(const AuthEvent& e, AuthLogFormat format, std::chrono::system_clock::time_point at);

struct AuthLog {
    std::unique_ptr<logfile::Writer> writer;  // empty: off
    AuthLogFormat format = AuthLogFormat::Text;
    std::vector<http::AddressRange> trustedProxies;

    // Records e of request r, with its client and User-Agent.
    void record(const http::Request& r, AuthEvent e) const;
    // Records e as it is (a command's revocation).
    void record(const AuthEvent& e) const;
};

}  // namespace handlers
