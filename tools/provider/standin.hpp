#pragma once
// The stand-in for Google's sign-in that a local run and the benchmarks use:
// an authorization page where a person picks or types a test student,
// single-use codes that expire, a token endpoint that checks the client and
// the redirect address, and the user-info document of Google's v2 shape.
// Errors come in Google's forms. A StandIn is used from one thread, the
// loopback server's.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provider/loopback_server.hpp"

namespace provider {

// Where the authorization page's forms go.
inline constexpr std::string_view kApprovePath = "/o/oauth2/approve";

struct Student {
    std::string name;
    std::string email;
    std::string hd;  // the domain that manages the account; empty for a private one
    bool verified = true;
};

// The students the authorization page offers.
std::span<const Student> testStudents();

// The account id Google would give: 21 digits, always the same for the same
// address.
std::string accountId(std::string_view email);

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string clientId;
    std::string clientSecret;
    std::string redirectUri;  // the one redirect address registered for the client
    std::string signInUrl;    // the service's sign-in page, where the start page's link goes
    // For load tests: the authorization endpoint answers at once, without a
    // page, with a code for the student that login_hint names (or the first
    // test student); codes can be redeemed any number of times and nothing
    // expires.
    bool fast = false;
    Clock::duration codeLifetime = std::chrono::minutes(10);
    Clock::duration tokenLifetime = std::chrono::seconds(3599);
};

// The service's sign-in page beside its redirect address: the same scheme,
// host and port, path "/api/auth/signin". Empty when the address has no host.
std::string signInUrlFor(std::string_view redirectUri);

// An authorization request as the client sent it.
struct AuthRequest {
    std::string clientId;
    std::string redirectUri;
    std::string responseType;
    std::string scope;
    std::string state;
    std::string loginHint;
};

// A code handed to the browser, and what it stands for.
struct Grant {
    Student student;
    std::string redirectUri;
    std::string scope;
    Clock::time_point expires;
    bool redeemed = false;
    std::string accessToken;  // the token it was exchanged for
};

// An access token and whose it is.
struct Issued {
    Student student;
    Clock::time_point expires;
};

struct StandIn {
    Settings settings;
    std::unordered_map<std::string, Grant> codes;
    std::unordered_map<std::string, Issued> tokens;
};

// The answer to one request that arrived at now.
Reply answer(StandIn& s, const Received& in, Clock::time_point now);

}  // namespace provider
