// A SIGTERM during a load run: every request the server took in before its
// listener closed gets its whole answer, requests in flight finish, no
// connection the kernel completed is left untaken, and the process exits
// 0; and a request hung past the shutdown's grace is cut off.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "support/fake_provider.hpp"
#include "support/process.hpp"
#include "support/signin.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeProvider;
using testsupport::ServerProcess;

enum class Outcome { Answered, Nothing, Partial };

// One keep-alive client connection that tells a whole answer from none and
// from a cut one.
class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool closing() const { return closing_; }

    bool send(const std::string& request) {
        return ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    Outcome ask(const std::string& request) { return send(request) ? read() : Outcome::Nothing; }

    // One answer with a Content-Length body.
    Outcome read(std::chrono::seconds limit = 30s) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
                auto length = got.find("Content-Length: ");
                if (length != std::string::npos && length < end) {
                    std::size_t body = std::stoul(got.substr(length + 16));
                    if (got.size() >= end + 4 + body) {
                        closing_ = got.substr(0, end).find("\r\nConnection: close\r\n") != std::string::npos;
                        return Outcome::Answered;
                    }
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.empty() ? Outcome::Nothing : Outcome::Partial;
    }

private:
    int fd_;
    bool connected_ = false;
    bool closing_ = false;
};

struct Tally {
    int answered = 0;
    int closing = 0;     // answers that ended their connection: given while draining
    int refused = 0;     // connections the closed listener turned away
    int notTakenIn = 0;  // the first request on a new connection got nothing: never accepted
    int lost = 0;        // a request on a connection that had answered before got no or part of an answer
};

// Profile requests on keep-alive connections, a new one whenever an answer
// ends its connection, until the listener turns the client away.
Tally load(int port, const std::atomic<bool>& signalled, std::atomic<int>& warm) {
    const std::string request = "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n";
    Tally t;
    auto deadline = std::chrono::steady_clock::now() + 90s;
    for (int requests = 0; requests < 200000 && std::chrono::steady_clock::now() < deadline;) {
        Client c(port);
        if (!c.connected()) {
            ++t.refused;
            if (signalled) break;
            continue;
        }
        for (bool fresh = true;; fresh = false) {
            ++requests;
            Outcome o = c.ask(request);
            if (o == Outcome::Answered) {
                ++t.answered;
                if (t.answered == 20) ++warm;
                if (!c.closing()) continue;
                ++t.closing;
            } else if (o == Outcome::Nothing && fresh) {
                ++t.notTakenIn;
            } else {
                ++t.lost;
            }
            break;
        }
    }
    return t;
}

TEST(Drain, SigtermDuringLoadLosesNoRequestTakenIn) {
    auto provider = FakeProvider::start();
    ASSERT_TRUE(provider) << provider.error();
    auto& google = **provider;
    // Callbacks wait on the token endpoint past the end of the shutdown
    // delay, so they are in flight when the listener closes.
    fakes::Answer slow =
        fakes::jsonAnswer(R"({"access_token":"fake-access-token","token_type":"Bearer","expires_in":3600})");
    slow.delay = 3s;
    google.setToken(slow);
    ServerProcess s({{"DB_HOST", "127.0.0.1"},
                     {"DB_PORT", std::to_string(testsupport::freePort())},
                     {"OAUTH_CLIENT_ID", "client-1"},
                     {"GOOGLE_AUTH_URL", google.authUrl()},
                     {"GOOGLE_TOKEN_URL", google.tokenUrl()},
                     {"GOOGLE_USERINFO_URL", google.userInfoUrl()},
                     {"SHUTDOWN_DELAY", "1"}});

    constexpr int kClients = 4, kCallbacks = 3;
    std::atomic<bool> signalled{false};
    std::atomic<int> warm{0};
    std::vector<Tally> tallies(kClients);
    std::vector<std::jthread> clients;
    for (auto& t : tallies) clients.emplace_back([&, port = s.port()] { t = load(port, signalled, warm); });
    for (int i = 0; i < 3000 && warm < kClients; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(warm, kClients);

    std::vector<std::unique_ptr<Client>> callbacks;
    for (int i = 0; i < kCallbacks; ++i) {
        auto signIn = testsupport::startSignIn(s.port());
        ASSERT_TRUE(signIn);
        auto c = std::make_unique<Client>(s.port());
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->send(testsupport::callbackRequest(FakeProvider::kEscapedCode, *signIn)));
        callbacks.push_back(std::move(c));
    }
    // The callbacks have reached the token endpoint.
    for (int i = 0; i < 3000 && google.received("/token").size() < kCallbacks; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(google.received("/token").size(), static_cast<std::size_t>(kCallbacks));

    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    signalled = true;
    clients.clear();

    for (auto& c : callbacks) {
        EXPECT_EQ(c->read(), Outcome::Answered);
        EXPECT_TRUE(c->closing());
    }
    auto status = s.wait(30s);
    ASSERT_TRUE(status) << "did not exit";
    EXPECT_EQ(*status, 0);

    Tally sum;
    for (const auto& t : tallies) {
        sum.answered += t.answered;
        sum.closing += t.closing;
        sum.refused += t.refused;
        sum.notTakenIn += t.notTakenIn;
        sum.lost += t.lost;
    }
    std::string counts = "answered " + std::to_string(sum.answered) + ", while draining " +
                         std::to_string(sum.closing) + ", refused " + std::to_string(sum.refused) +
                         ", never taken in " + std::to_string(sum.notTakenIn) + ", lost " + std::to_string(sum.lost);
    EXPECT_EQ(sum.lost, 0) << counts;
    // The listener stops new handshakes before it takes in the last of
    // those the kernel completed.
    EXPECT_EQ(sum.notTakenIn, 0) << counts;
    // The shutdown delay served requests, and every client was turned away
    // at the end.
    EXPECT_GT(sum.closing, 0) << counts;
    EXPECT_EQ(sum.refused, kClients) << counts;
    std::cout << counts << "\n";
}

TEST(Drain, ARequestHungPastTheGraceIsCutOffAndTheProcessExitsZero) {
    auto provider = FakeProvider::start();
    ASSERT_TRUE(provider) << provider.error();
    auto& google = **provider;
    fakes::Answer hung =
        fakes::jsonAnswer(R"({"access_token":"fake-access-token","token_type":"Bearer","expires_in":3600})");
    hung.delay = 120s;
    google.setToken(hung);
    ServerProcess s({{"DB_HOST", "127.0.0.1"},
                     {"DB_PORT", std::to_string(testsupport::freePort())},
                     {"OAUTH_CLIENT_ID", "client-1"},
                     {"GOOGLE_AUTH_URL", google.authUrl()},
                     {"GOOGLE_TOKEN_URL", google.tokenUrl()},
                     {"GOOGLE_USERINFO_URL", google.userInfoUrl()}});
    auto signIn = testsupport::startSignIn(s.port());
    ASSERT_TRUE(signIn);
    Client callback(s.port());
    ASSERT_TRUE(callback.send(testsupport::callbackRequest(FakeProvider::kEscapedCode, *signIn)));
    for (int i = 0; i < 3000 && google.received("/token").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(google.received("/token").size(), 1u);

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    auto status = s.wait(30s);
    ASSERT_TRUE(status) << "did not exit";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 9s) << "the grace was not waited for";
    EXPECT_EQ(callback.read(5s), Outcome::Nothing);
}

}  // namespace
