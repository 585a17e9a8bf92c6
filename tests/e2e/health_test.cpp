// Health and readiness of the server binary without a database, readiness
// while it drains, and what it says at start-up about settings it cannot
// use.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using testsupport::ServerProcess;

std::string request(const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A loopback listener that takes connections into its backlog and never
// answers: a database that hangs.
class Silent {
public:
    explicit Silent(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
    }
    ~Silent() { ::close(fd_); }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// The service with a database port that refuses until a test makes it
// hang.
class NoDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        dbPort = testsupport::freePort();
        service = std::make_unique<ServerProcess>(
            std::map<std::string, std::string>{{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(dbPort)}});
    }
    std::optional<testsupport::RawResponse> ask(const std::string& method, const std::string& target) {
        return testsupport::request(service->port(), request(method, target), method == "HEAD");
    }
    int dbPort = 0;
    std::unique_ptr<ServerProcess> service;
};

TEST_F(NoDatabase, HealthIsPlainTextOnGetAndHeadOnly) {
    auto get = ask("GET", "/healthz");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "ok\n");
    EXPECT_EQ(get->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get->header("X-Content-Type-Options"), "nosniff");

    auto head = ask("HEAD", "/healthz");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "3");
    EXPECT_EQ(head->body, "");

    for (const char* target : {"/healthz", "/readyz"}) {
        for (const char* method : {"POST", "PUT", "DELETE"}) {
            auto r = ask(method, target);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 405) << method << " " << target;
            EXPECT_EQ(r->header("Allow"), "GET, HEAD");
            EXPECT_EQ(r->body, "Method Not Allowed\n");
        }
    }
    // Only the two paths: the rest outside /api/ is still not found, and
    // metrics are never served on the public port.
    for (const char* target : {"/", "/healthz/", "/health", "/metrics", "/api/healthz"}) {
        auto r = ask("GET", target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << target;
        EXPECT_EQ(r->body, "404 page not found\n");
    }
}

TEST_F(NoDatabase, ReadinessTellsTheConsoleWhyAndTheProbeOnlyThatItIsTheDatabase) {
    // The answer names no user, host or server text; the console does.
    const std::string why = "Not ready: database not connected: failed to connect to `user= database=`: 127.0.0.1:" +
                            std::to_string(dbPort) + " (127.0.0.1): dial error: ";
    auto refused = ask("GET", "/readyz");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused->body, "not ready: database\n");
    ASSERT_TRUE(service->waitForOut(why)) << service->out();

    // Now the database takes connections and never answers.
    Silent hangs(dbPort);
    ASSERT_TRUE(hangs.ok());
    std::this_thread::sleep_for(1100ms);  // past the reuse of the last result
    for (int i = 0; i < 2; ++i) {
        auto silent = ask("GET", "/readyz");
        ASSERT_TRUE(silent);
        EXPECT_EQ(silent->status, 503);
        EXPECT_EQ(silent->body, "not ready: database\n");
    }
    EXPECT_TRUE(service->waitForOut("Not ready: database did not answer within 1s\n")) << service->out();
    // Each reason once, at its change, not once per probe.
    const std::string out = service->out();
    EXPECT_EQ(out.find(why), out.rfind(why));
    // Liveness does not depend on the database.
    auto health = ask("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST(Draining, ReadinessFailsAtOnceWhileTheServerStillServes) {
    // Long enough that only the second signal ends it.
    ServerProcess s(
        {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(testsupport::freePort())}, {"SHUTDOWN_DELAY", "600"}});
    RawConnection kept(s.port());
    ASSERT_TRUE(kept.send(request("GET", "/api/auth/profile")));
    auto before = kept.read();
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->has("Connection"));

    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    // Until the signal is handled, readiness fails for want of a database.
    std::optional<testsupport::RawResponse> ready;
    for (int i = 0; i < 250; ++i) {
        ready = testsupport::request(s.port(), request("GET", "/readyz"));
        if (!ready || ready->body == "not ready: shutting down\n") break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, "not ready: shutting down\n");
    EXPECT_EQ(ready->header("Connection"), "close");

    // Still accepting and serving; every answer ends its connection.
    ASSERT_TRUE(kept.send(request("GET", "/api/auth/profile")));
    auto during = kept.read();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    EXPECT_EQ(during->header("Connection"), "close");
    EXPECT_TRUE(kept.closedByPeer());
    auto fresh = testsupport::request(s.port(), request("GET", "/healthz"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    EXPECT_EQ(fresh->header("Connection"), "close");
    EXPECT_FALSE(s.wait(0ms));

    auto status = s.stop(SIGTERM);
    ASSERT_TRUE(status) << "a second signal did not end the delay";
    EXPECT_EQ(*status, 0);
    EXPECT_THROW(RawConnection late(s.port()), std::runtime_error);
}

TEST(StartUp, WarnsOfSettingsItCannotUseAndServesAllTheSame) {
    // A metrics port that is taken.
    int metricsPort = testsupport::freePort();
    Silent busy(metricsPort);
    ASSERT_TRUE(busy.ok());
    const std::string dbPort = std::to_string(testsupport::freePort());
    const struct {
        std::map<std::string, std::string> env;
        std::string line;
    } cases[] = {
        {{{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}},
         "Warning: METRICS_ADDR cannot be used, metrics are off: listen tcp 127.0.0.1:" + std::to_string(metricsPort) +
             ": bind: Address already in use\n"},
        {{{"METRICS_ADDR", "9090"}},
         "Warning: METRICS_ADDR cannot be used, metrics are off: listen tcp 9090: address 9090: missing port in "
         "address\n"},
        {{{"OAUTH_CLIENT_ID", "client-1"}, {"GOOGLE_TOKEN_URL", "http://tokens.example/token"}},
         "Warning: GOOGLE_TOKEN_URL \"http://tokens.example/token\" is not https: codes and tokens would cross the "
         "network in the clear\n"},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        env["DB_HOST"] = "127.0.0.1";
        env["DB_PORT"] = dbPort;
        ServerProcess s(env);
        auto r = testsupport::request(s.port(), request("GET", "/healthz"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        std::string out = s.out();
        auto line = out.find(c.line);
        EXPECT_NE(line, std::string::npos) << out;
        EXPECT_TRUE(out.starts_with("Loading config vars....\n")) << out;
    }
}

}  // namespace
