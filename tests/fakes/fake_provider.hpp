#pragma once
// A stand-in for Google's OAuth 2.0 endpoints on loopback: the
// authorization page (GET or POST: back to redirect_uri with code and
// state), the token endpoint (POST /token) and the user-info endpoint
// (GET /oauth2/v2/userinfo). Each test scripts what token and user-info
// answer and reads back every request that the service sent.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/loopback_server.hpp"

namespace fakes {

// One scripted answer of an endpoint.
struct Answer {
    int status = 200;
    std::string contentType = "application/json";  // empty: no Content-Type
    std::string body;
    std::chrono::milliseconds delay{0};  // wait this long before answering
    std::optional<std::size_t> cutBody;  // close the connection after this many bytes of the body
    std::string location;                // a Location header, for a redirect
};

Answer jsonAnswer(std::string body, int status = 200);
// A token answer in the form encoding that some providers use.
Answer formAnswer(std::string body, int status = 200);

class FakeProvider {
public:
    // The code the authorization page hands out; the slash needs escaping.
    static constexpr std::string_view kCode = "4/fake-auth-code";
    static constexpr std::string_view kAccessToken = "fake-access-token";
    static constexpr std::string_view kRefreshToken = "fake-refresh-token";

    // Serves on 127.0.0.1 over plain HTTP, or over TLS with a certificate
    // from a fresh test CA (see caFile).
    static std::expected<std::unique_ptr<FakeProvider>, std::string> start(ServeOptions options = {});

    std::string baseUrl() const;
    std::string authUrl() const;      // baseUrl + "/o/oauth2/auth"
    std::string tokenUrl() const;     // baseUrl + "/token"
    std::string userInfoUrl() const;  // baseUrl + "/oauth2/v2/userinfo"
    // With TLS: the CA's PEM file, for SSL_CERT_FILE of the service under test.
    std::string caFile() const;

    // Until changed, every token request gets a JSON token of type Bearer
    // with kAccessToken, kRefreshToken and an hour's lifetime, and every
    // user-info request a verified student's document of Google's shape.
    void setToken(Answer answer);
    void setUserInfo(Answer answer);

    std::vector<Received> received() const;                       // every request, in order
    std::vector<Received> received(std::string_view path) const;  // those for one path
    std::size_t connections() const;

private:
    FakeProvider();
    Reply answer(const Received& request);

    mutable std::mutex mutex_;  // guards the answers
    Answer token_;
    Answer userInfo_;
    std::unique_ptr<LoopbackServer> server_;  // last: stops before the answers go
};

}  // namespace fakes
