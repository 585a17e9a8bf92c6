#pragma once
// A stand-in for Google's OAuth 2.0 endpoints on loopback: the
// authorization page (GET or POST: back to redirect_uri with code and
// state), the token endpoint (POST /token) and the user-info endpoint
// (GET /oauth2/v2/userinfo). Each test scripts what token and user-info
// answer and reads back every request that the service sent; or, for the
// fault and load tests, every code gets a student of its own, so that
// concurrent sign-ins are told apart and counted.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_server.hpp"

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

// How the provider's next answers go wrong.
enum class Fault {
    None,
    HangToken,        // the token request is never answered
    HangUserInfo,     // the user-info request is never answered
    SlowToken,        // the token answer comes after a second
    CutUserInfo,      // the user-info body stops half-way and the connection closes
    HangUpUserInfo,   // the connection closes without an answer
    HugeUserInfo,     // 32 MiB of user-info that is not JSON
    EndlessUserInfo,  // a user-info document whose name runs on for 300 MiB, made as it is sent
};

class FakeProvider {
public:
    // The code the authorization page hands out; the slash needs escaping.
    static constexpr std::string_view kCode = "4/fake-auth-code";
    static constexpr std::string_view kEscapedCode = "4%2Ffake-auth-code";
    static constexpr std::string_view kAccessToken = "fake-access-token";
    static constexpr std::string_view kRefreshToken = "fake-refresh-token";

    // Serves on 127.0.0.1 over plain HTTP, or over TLS with a certificate
    // from a fresh test CA (see caFile).
    static std::expected<std::unique_ptr<FakeProvider>, std::string> start(ServeOptions options = {});
    // A student for every code, requests not recorded (floods would keep
    // every one): the code "c123" gets the token "tok-c123" and the student
    // c123@qel.edu, named "Student c123", with the id "id-c123". Bytes of a
    // code other than letters, digits and "-" stand as "_" there, and only
    // its first 64 count.
    static std::expected<std::unique_ptr<FakeProvider>, std::string> startStudentPerCode();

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
    // With a student per code: answers for the student of code with this
    // name or address, written into the document as given (JSON string
    // contents, escapes and all).
    void setName(std::string code, std::string jsonName);
    void setEmail(std::string code, std::string jsonEmail);
    // Applies to the answers that follow, scripted or per code.
    void set(Fault fault);

    std::vector<Received> received() const;                       // every request, in order
    std::vector<Received> received(std::string_view path) const;  // those for one path
    std::size_t connections() const;
    std::size_t tokenRequests() const { return tokenRequests_; }
    std::size_t userInfoRequests() const { return userInfoRequests_; }

private:
    FakeProvider();
    static std::expected<std::unique_ptr<FakeProvider>, std::string> serve(ServeOptions options, bool perCode);
    Reply answer(const Received& request);
    Reply tokenAnswer(const Received& request) const;
    Reply userInfoAnswer(const Received& request) const;

    mutable std::mutex mutex_;  // guards the answers
    bool perCode_ = false;
    Answer token_;
    Answer userInfo_;
    std::map<std::string, std::string> names_, emails_;
    Fault fault_ = Fault::None;
    std::atomic<std::size_t> tokenRequests_{0}, userInfoRequests_{0};
    std::unique_ptr<LoopbackServer> server_;  // last: stops before the answers go
};

// For set-up code: the provider that started, or std::runtime_error with
// the reason it did not.
std::unique_ptr<FakeProvider> orThrow(std::expected<std::unique_ptr<FakeProvider>, std::string> started);

}  // namespace fakes
