// What operators see through the server binary: the auth log's line for
// every end of a sign-in and every sign-out, in both formats; the client
// behind a trusted proxy; the file opened again on SIGHUP; a log that
// falls behind dropping lines rather than holding answers; database
// failures answered without their detail; a schema that lacks a column
// named at start-up and keeping readiness off. With the real PostgreSQL
// server and the fake provider standing in for Google.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawResponse;
using testsupport::ServerProcess;

constexpr std::string_view kAdaId = "100000000000000000001";

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Operators : public ::testing::Test {
protected:
    void SetUp() override {
        google = fakes::orThrow(fakes::FakeProvider::start());
        db = std::make_unique<pgtest::Database>();
        dir = std::filesystem::path(std::getenv("TEST_WORK_DIR") ? std::getenv("TEST_WORK_DIR") : "/tmp") /
              ("operators-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        log = dir / "auth.log";
    }
    void TearDown() override {
        service.reset();
        std::filesystem::remove_all(dir);
    }
    void startService(std::map<std::string, std::string> extra = {}) {
        extra.emplace("AUTH_LOG", log.string());
        testsupport::startService(service, db->server(), *google, extra);
    }

    RawResponse send(const std::string& method, const std::string& target, const std::string& cookie = "",
                     std::string_view headers = {}) {
        std::string req =
            method + " " + target + " HTTP/1.1\r\nHost: x\r\nUser-Agent: test-agent/1.0\r\n" + std::string(headers);
        if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
        if (method == "POST") req += "Content-Length: 0\r\n";
        auto r = testsupport::request(service->port(), req + "\r\n");
        EXPECT_TRUE(r) << req;
        return r.value_or(RawResponse{});
    }

    // A sign-in by an API caller (query: what the callback adds to the state).
    RawResponse signIn(const std::string& query = "&code=4%2Ffake-auth-code", const std::string& jar = "") {
        RawResponse start = send("POST", "/api/auth/OAuth", jar);
        std::smatch m;
        const std::string location = start.header("Location");
        EXPECT_TRUE(std::regex_search(location, m, std::regex("state=([^&]+)$"))) << location;
        std::string cookies = start.cookie("qel_state_" + std::string(m[1]).substr(0, 8));
        if (!jar.empty()) cookies = jar + "; " + cookies;
        return send("GET", "/api/auth/google/callback?state=" + std::string(m[1]) + query, cookies);
    }

    // The lines the log gained since the last call, once the writer has
    // written as many as expected (bounded wait).
    std::vector<std::string> newLines(std::size_t expected) {
        std::vector<std::string> lines;
        for (int i = 0; i < 300; ++i) {
            const std::string all = readAll(log);
            lines.clear();
            std::istringstream in(all.substr(std::min(seen, all.size())));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= expected) {
                seen = all.size();
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return lines;
    }

    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<ServerProcess> service;
    std::filesystem::path dir, log;
    std::size_t seen = 0;
};

// Each way a sign-in or a sign-out ends has its line, in text and in
// json, and no line carries a token, a code, a state or a cookie.
TEST_F(Operators, EveryOutcomeHasItsLineInBothFormats) {
    for (const char* format : {"text", "json"}) {
        SCOPED_TRACE(format);
        seen = 0;
        std::filesystem::remove(log);
        startService({{"AUTH_LOG_FORMAT", format}, {"ALLOWED_EMAIL_DOMAIN", "qel.edu"}});
        db->exec("DELETE FROM sessions; DELETE FROM students");
        google->setUserInfo(fakes::jsonAnswer(R"({"id":"100000000000000000001","email":"ada@qel.edu",)"
                                              R"("verified_email":true,"name":"Ada","hd":"qel.edu"})"));
        struct Step {
            std::function<RawResponse()> run;
            std::map<std::string, std::string> fields;  // of the line it adds
        };
        std::string session;
        const std::vector<Step> steps = {
            {[&] {
                 RawResponse r = signIn();
                 session = r.cookie("qel_session");
                 return r;
             },
             {{"event", "signin"},
              {"outcome", "registered"},
              {"status", "201"},
              {"student_id", std::string(kAdaId)},
              {"email", "ada@qel.edu"},
              {"client", "127.0.0.1"},
              {"user_agent", "test-agent/1.0"}}},
            {[&] { return signIn(); },
             {{"event", "signin"}, {"outcome", "logged_in"}, {"status", "200"}, {"student_id", std::string(kAdaId)}}},
            {[&] { return signIn("&error=access_denied"); },
             {{"outcome", "refused"}, {"status", "400"}, {"reason", "cancelled"}}},
            {[&] { return send("GET", "/api/auth/google/callback?state=x&code=y"); },
             {{"outcome", "refused"}, {"status", "400"}, {"reason", "state"}}},
            {[&] {
                 google->setUserInfo(fakes::jsonAnswer(R"({"id":"2","email":"eve@elsewhere.example",)"
                                                       R"("verified_email":true,"name":"Eve"})"));
                 return signIn();
             },
             {{"outcome", "refused"},
              {"status", "401"},
              {"reason", "domain"},
              {"email", "eve@elsewhere.example"},
              {"student_id", "2"}}},
            {[&] {
                 google->setUserInfo(fakes::jsonAnswer(R"({"id":"2","email":"eve@qel.edu","verified_email":false})"));
                 return signIn();
             },
             {{"outcome", "refused"}, {"status", "401"}, {"reason", "unverified"}}},
            {[&] {
                 google->setToken(fakes::jsonAnswer(R"({"error":"invalid_client"})", 401));
                 return signIn();
             },
             {{"outcome", "failed"}, {"status", "500"}, {"reason", "token_exchange"}}},
            {[&] {
                 return send("POST", "/api/auth/OAuth", "",
                             "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n");
             },
             {{"event", "signin"}, {"outcome", "refused"}, {"status", "403"}, {"reason", "cross_site"}}},
            {[&] { return send("POST", "/api/auth/logout", session); },
             {{"event", "signout"},
              {"outcome", "ok"},
              {"status", "200"},
              {"student_id", std::string(kAdaId)},
              {"email", "ada@qel.edu"}}},
        };
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            steps[i].run();
            const auto lines = newLines(1);
            ASSERT_EQ(lines.size(), 1u);
            const std::string& line = lines[0];
            EXPECT_TRUE(std::regex_search(line, std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << line;
            for (std::string_view secret : {"fake-auth-code", "fake-access-token", "qel_session", "qel_state"})
                EXPECT_EQ(line.find(secret), std::string::npos) << secret << ": " << line;
            if (std::string_view(format) == "json") {
                boost::system::error_code ec;
                const auto parsed = boost::json::parse(line, ec);
                ASSERT_FALSE(ec) << line;
                for (const auto& [name, value] : steps[i].fields) {
                    const auto* field = parsed.as_object().if_contains(name);
                    ASSERT_TRUE(field) << name << ": " << line;
                    EXPECT_EQ(field->is_int64() ? std::to_string(field->as_int64()) : std::string(field->as_string()),
                              value)
                        << name;
                }
            } else {
                for (const auto& [name, value] : steps[i].fields)
                    EXPECT_NE(line.find(" " + name + "=" + value), std::string::npos) << name << ": " << line;
            }
        }
        google->setToken(fakes::jsonAnswer(R"({"access_token":"t","token_type":"Bearer"})"));
    }
}

// The client's address: the peer's, unless the peer is a proxy the
// deployment trusts, whose X-Forwarded-For then names it.
TEST_F(Operators, TheClientBehindATrustedProxy) {
    for (const auto& [trusted, client] :
         {std::pair<std::string, std::string>{"127.0.0.0/8", "203.0.113.9"}, {"10.0.0.0/8", "127.0.0.1"}}) {
        SCOPED_TRACE(trusted);
        seen = 0;
        std::filesystem::remove(log);
        startService({{"TRUSTED_PROXIES", trusted}});
        send("POST", "/api/auth/OAuth", "",
             "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\nSec-Fetch-Site: cross-site\r\nOrigin: "
             "https://x.example\r\n");
        const auto lines = newLines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" client=" + client + " "), std::string::npos) << lines[0];
    }
}

TEST_F(Operators, SighupOpensAMovedLogAgain) {
    startService();
    send("POST", "/api/auth/logout");
    ASSERT_EQ(newLines(1).size(), 1u);
    std::filesystem::rename(log, dir / "auth.log.1");
    ::kill(service->pid(), SIGHUP);
    // The service lives on, and writes to the new file once it has it.
    bool moved = false;
    for (int i = 0; i < 100 && !moved; ++i) {
        send("POST", "/api/auth/logout");
        moved = std::filesystem::exists(log) && !readAll(log).empty();
        if (!moved) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(moved);
    EXPECT_NE(readAll(dir / "auth.log.1").find("event=signout"), std::string::npos);
    EXPECT_EQ(send("GET", "/api/auth/profile").status, 200);
}

// A log nobody takes (a pipe never read): lines past the queue are
// dropped and the console says so, and every answer still comes.
TEST_F(Operators, ALogThatFallsBehindDropsLinesNotAnswers) {
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log = fifo;
    startService();
    // Pipelined: many requests in few writes, each with its line.
    const std::string one =
        "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nUser-Agent: " + std::string(200, 'u') +
        "\r\nSec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\nContent-Length: 0\r\n\r\n";
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += one;
    const auto start = std::chrono::steady_clock::now();
    testsupport::RawConnection c(service->port());
    int answered = 0;
    constexpr int kRounds = 25;  // past the pipe's 64 KiB and the queue's lines
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(c.send(batch));
        for (int i = 0; i < 100; ++i) {
            auto r = c.read();
            ASSERT_TRUE(r) << "round " << round;
            EXPECT_EQ(r->status, 403);
            ++answered;
        }
    }
    EXPECT_EQ(answered, kRounds * 100);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    EXPECT_TRUE(service->waitForOut("Warning: the auth log fell behind; ")) << service->out();
    // A log stuck on its pipe does not hold the process at its end.
    EXPECT_EQ(service->stop(SIGTERM), 0);
    ::close(reader);
}

TEST_F(Operators, DatabaseFailuresAreAnsweredWithoutTheirDetail) {
    startService();
    const std::string session = signIn().cookie("qel_session");
    ASSERT_NE(session, "");
    db->exec("ALTER TABLE sessions RENAME TO sessions_gone");
    const std::size_t printed = service->out().size();
    for (int i = 0; i < 3; ++i) {
        for (const auto& [method, target] : {std::pair<std::string, std::string>{"GET", "/api/auth/session"},
                                             {"GET", "/api/auth/check"},
                                             {"POST", "/api/auth/logout"}}) {
            RawResponse r = send(method, target, session);
            EXPECT_EQ(r.status, 500) << target;
            EXPECT_EQ(r.body, "Database error\n") << target;
        }
    }
    const std::string out = service->out().substr(printed);
    // Once a second for each route, with the detail.
    for (std::string_view where : {"/api/auth/session", "/api/auth/check", "/api/auth/logout"}) {
        const std::string line = "Database error at " + std::string(where) + ": ";
        const auto first = out.find(line);
        EXPECT_NE(first, std::string::npos) << out;
        EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "printed twice within a second: " << out;
    }
    EXPECT_NE(out.find("relation \"sessions\" does not exist"), std::string::npos) << out;
    db->exec("ALTER TABLE sessions_gone RENAME TO sessions");
}

TEST_F(Operators, ASchemaThatLacksAColumnIsNamedAndKeepsReadinessOff) {
    db->exec("ALTER TABLE sessions DROP COLUMN expires_at");
    startService();
    EXPECT_TRUE(service->waitForOut("Warning: table \"sessions\" has no column \"expires_at\": apply db/schema.sql\n"))
        << service->out();
    RawResponse r = send("GET", "/readyz");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "not ready: database schema\n");
    // Put right, readiness follows within the ten seconds of its next look.
    db->exec("ALTER TABLE sessions ADD COLUMN expires_at timestamp with time zone NOT NULL DEFAULT now()");
    int status = 0;
    for (int i = 0; i < 150 && status != 200; ++i) {
        status = send("GET", "/readyz").status;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
