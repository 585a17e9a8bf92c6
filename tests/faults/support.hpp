#pragma once
// What the fault and load tests share: a provider that gives every
// authorization code a student of its own (so that concurrent sign-ins are
// told apart and counted), faults it can be told to commit, a sign-in over
// a fresh connection, and the server's resident memory.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/loopback_server.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"

namespace faults {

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

// The code "c123" gets the token "tok-c123" and the student c123@qel.edu,
// named "Student c123", with the id "id-c123". Bytes of a code other than
// letters, digits and "-" stand as "_" there, and only its first 64 count.
class Students {
public:
    static std::unique_ptr<Students> start();

    std::string authUrl() const;
    std::string tokenUrl() const;
    std::string userInfoUrl() const;
    void set(Fault fault);
    // Answers for the student of code with this name or address, written
    // into the document as given (JSON string contents, escapes and all).
    void setName(std::string code, std::string jsonName);
    void setEmail(std::string code, std::string jsonEmail);
    std::size_t tokenRequests() const { return tokenRequests_; }
    std::size_t userInfoRequests() const { return userInfoRequests_; }

private:
    Students() = default;
    fakes::Reply answer(const fakes::Received& in);

    mutable std::mutex mutex_;
    Fault fault_ = Fault::None;
    std::map<std::string, std::string> names_, emails_;
    std::atomic<std::size_t> tokenRequests_{0}, userInfoRequests_{0};
    std::unique_ptr<fakes::LoopbackServer> server_;  // last: stops first
};

// The service's settings for a database and the provider.
std::map<std::string, std::string> serviceEnv(const pgtest::Server& db, const Students& google);

// A database and a provider of their own, and the service on them once it
// has connected; a test assertion fails when it does not.
void startService(std::unique_ptr<pgtest::Database>& db, std::unique_ptr<Students>& google,
                  std::unique_ptr<testsupport::ServerProcess>& service);

// The callback request a browser sends for code, with its own state cookie.
std::string callbackRequest(std::string_view code, std::string_view method = "GET");
// Sends it on a fresh connection; nullopt when no answer came within limit.
std::optional<testsupport::RawResponse> signIn(int port, std::string_view code,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));
// A GET of the profile on a fresh connection.
std::optional<testsupport::RawResponse> profile(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The resident memory of a process in KiB (VmRSS), 0 when unknown.
long residentKiB(pid_t pid);
// The number of open descriptors of a process.
long openFiles(pid_t pid);

// A TCP peer on 127.0.0.1 that answers every connection with the same raw
// bytes and closes it, for answers that are not HTTP at all.
class RawPeer {
public:
    explicit RawPeer(std::string bytes);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One figure of a fault or load test, printed as its own line.
void figure(std::string_view text);

}  // namespace faults
