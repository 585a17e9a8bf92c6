// Readiness with a database, and the metrics port read after a scripted
// set of requests, with the real PostgreSQL server and the fake provider.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "support/fake_provider.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/signin.hpp"

namespace {

using fakes::FakeProvider;
using testsupport::RawResponse;
using testsupport::ServerProcess;

// Samples of the text format by series ("name{labels}"), checking the
// format as it goes: every sample belongs to a family announced by HELP
// and TYPE before it.
std::map<std::string, double> parseMetrics(const std::string& text) {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# HELP ")) continue;
        if (line.starts_with("# TYPE ")) {
            // The 7 skipped characters are "# TYPE ", which leaves the family's name and its type
            // to be read as two words.
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
            types[name] = type;
            continue;
        }
        // The value stands after the last blank. Searching from the right keeps a label value that
        // itself holds blanks inside the series.
        auto blank = line.rfind(' ');
        EXPECT_NE(blank, std::string::npos) << line;
        if (blank == std::string::npos) continue;
        std::string series = line.substr(0, blank);
        // A series without labels has no brace: find gives npos, and substr then takes the whole
        // series as the name.
        std::string name = series.substr(0, series.find('{'));
        bool announced = types.contains(name);
        // A histogram is announced under its bare name while its samples carry a suffix:
        // signin_callback_duration_seconds_bucket is accepted because
        // signin_callback_duration_seconds has the type histogram.
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (name.ends_with(suffix))
                announced = announced || types[name.substr(0, name.size() - std::strlen(suffix))] == "histogram";
        EXPECT_TRUE(announced) << line;
        EXPECT_FALSE(samples.contains(series)) << "twice: " << line;
        // std::stod also reads the format's "+Inf" and "NaN". It throws on text that is no number,
        // which ends the test as failed.
        samples[series] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

// The value of a series that must be there: one that is absent fails the
// test, instead of reading as 0.
double at(const std::map<std::string, double>& samples, const std::string& series) {
    auto found = samples.find(series);
    if (found != samples.end()) return found->second;
    ADD_FAILURE() << "no series " << series;
    // NaN equals nothing and is not ordered against anything, so the caller's own EXPECT_EQ or
    // EXPECT_GE fails too.
    return std::nan("");
}

// This returns a value, so it can't use ASSERT, which needs a void function. Without an answer the
// map is empty, and each at() on it then reports its missing series.
std::map<std::string, double> scrape(int metricsPort) {
    auto scraped = testsupport::request(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(scraped && scraped->status == 200);
    return scraped ? parseMetrics(scraped->body) : std::map<std::string, double>{};
}

class Ops : public ::testing::Test {
protected:
    void SetUp() override {
        // The provider and the database come first because the service is started with their
        // settings.
        google = fakes::orThrow(FakeProvider::start());
        db = std::make_unique<pgtest::Database>();
        metricsPort = testsupport::freePort();
        testsupport::startService(service, db->server(), *google,
                                  {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}});
    }

    std::optional<RawResponse> ask(const std::string& method, const std::string& target) {
        // An answer to HEAD has no body, even if its headers give a length, so the reader is told
        // which method was sent.
        return testsupport::request(service->port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
                                    method == "HEAD");
    }
    // One callback after the sign-in start; its status.
    int signIn(const std::string& query = "") {
        auto start = testsupport::startSignIn(service->port());
        EXPECT_TRUE(start);
        if (!start) return 0;
        // The request carries the state of the sign-in just started. A given query replaces only
        // what lies between "?" and the blank before "HTTP/1.1", so "state=forged&code=x" arrives
        // with the rest of the request unchanged.
        std::string request = testsupport::callbackRequest(FakeProvider::kEscapedCode, *start);
        if (!query.empty()) {
            auto from = request.find('?') + 1;
            request.replace(from, request.find(' ', from) - from, query);
        }
        auto r = testsupport::request(service->port(), request);
        EXPECT_TRUE(r);
        // 0 is no HTTP status, so a missing answer can't pass for an expected one.
        return r ? r->status : 0;
    }

    // Members are destroyed in reverse order: the service goes before the database and the
    // provider it was started with.
    std::unique_ptr<FakeProvider> google;
    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<ServerProcess> service;
    int metricsPort = 0;
};

TEST_F(Ops, ReadyWithItsDatabase) {
    for (const char* method : {"GET", "HEAD"}) {
        auto r = ask(method, "/readyz");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->body, std::string(method) == "GET" ? "ok\n" : "");
    }
}

// The counters are compared exactly further down, so a request added to or taken from this script
// changes the expected numbers, the total included.
TEST_F(Ops, MetricsCountAScriptedRun) {
    ASSERT_EQ(ask("GET", "/api/auth/profile")->status, 200);
    ASSERT_EQ(ask("GET", "/api/auth/profile")->status, 200);
    ASSERT_EQ(ask("HEAD", "/api/auth/profile")->status, 200);
    ASSERT_EQ(ask("GET", "/nope")->status, 404);
    ASSERT_EQ(ask("GET", "/api//auth/profile")->status, 301);
    ASSERT_EQ(ask("GET", "/api/auth/OAuth")->status, 405);
    ASSERT_EQ(ask("GET", "/healthz")->status, 200);
    ASSERT_EQ(ask("GET", "/readyz")->status, 200);

    // Order matters here: the first sign-in creates the student, and the second finds the same
    // one. The answers set on the provider afterwards replace the good ones and are not put back,
    // so the successes have to come first.
    EXPECT_EQ(signIn(), 201);                       // registered
    EXPECT_EQ(signIn(), 200);                       // logged in
    EXPECT_EQ(signIn("state=forged&code=x"), 400);  // invalid state
    google->setUserInfo(fakes::jsonAnswer(R"({"email":"eve@qel.edu","name":"Eve","verified_email":false})"));
    EXPECT_EQ(signIn(), 401);  // not allowed
    google->setUserInfo(fakes::jsonAnswer("<html>oops</html>"));
    EXPECT_EQ(signIn(), 500);  // user-info not a document
    google->setToken(fakes::jsonAnswer(R"({"error":"invalid_grant"})", 400));
    EXPECT_EQ(signIn(), 500);  // token exchange failed
    // The state check passed; the code is missing.
    auto start = testsupport::startSignIn(service->port());
    ASSERT_TRUE(start);
    std::string noCode = testsupport::callbackRequest(FakeProvider::kEscapedCode, *start);
    // If the code were not in the request, find would give npos and replace would throw, so the
    // test can't go on with the code still in place.
    noCode.replace(noCode.find("&code=4%2Ffake-auth-code"), std::strlen("&code=4%2Ffake-auth-code"), "");
    EXPECT_EQ(testsupport::request(service->port(), noCode)->status, 400);

    // A client connection stays open while the metrics are read.
    testsupport::RawConnection open(service->port());
    // Reading the answer before the scrape makes sure that the server has taken up this
    // connection. It is also the second /healthz request counted below.
    ASSERT_TRUE(open.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(open.read());

    auto scraped = testsupport::request(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(scraped);
    ASSERT_EQ(scraped->status, 200);
    EXPECT_EQ(scraped->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto m = parseMetrics(scraped->body);
    // Series are looked up as plain text, so the labels must stand in the order the server writes
    // them: route, then status.
    auto requests = [&](const std::string& route, int status) {
        return at(m, "signin_http_requests_total{route=\"" + route + "\",status=\"" + std::to_string(status) + "\"}");
    };
    EXPECT_EQ(requests("/api/auth/profile", 200), 3);
    EXPECT_EQ(requests("other", 404), 1);
    EXPECT_EQ(requests("other", 301), 1);
    EXPECT_EQ(requests("/api/auth/OAuth", 405), 1);
    // Six calls of signIn() and the one start made for the missing code give 7.
    EXPECT_EQ(requests("/api/auth/OAuth", 307), 7);
    EXPECT_EQ(requests("/healthz", 200), 2);
    EXPECT_EQ(requests("/readyz", 200), 1);
    EXPECT_EQ(requests("/api/auth/google/callback", 201), 1);
    EXPECT_EQ(requests("/api/auth/google/callback", 200), 1);
    // The forged state and the missing code.
    EXPECT_EQ(requests("/api/auth/google/callback", 400), 2);
    EXPECT_EQ(requests("/api/auth/google/callback", 401), 1);
    // The user-info that is no document and the failed token exchange.
    EXPECT_EQ(requests("/api/auth/google/callback", 500), 2);
    double total = 0;
    for (const auto& [series, value] : m)
        if (series.starts_with("signin_http_requests_total{")) total += value;
    // The terms are profile, /nope, the redirect, the 405, the sign-in starts, /healthz, /readyz
    // and the callbacks, 23 in all. A request counted under a series not checked above would show
    // up here.
    EXPECT_EQ(total, 3 + 1 + 1 + 1 + 7 + 2 + 1 + 7);

    // The outcomes add up to the seven callbacks. database_error is listed with 0 because at()
    // fails on an absent series: it must be exposed before it first happens.
    const std::map<std::string, double> outcomes = {
        {"registered", 1},
        {"logged_in", 1},
        {"invalid_state", 1},
        {"code_missing", 1},
        {"token_exchange_failed", 1},
        {"userinfo_failed", 1},
        {"not_allowed", 1},
        {"database_error", 0},
    };
    for (const auto& [outcome, want] : outcomes)
        EXPECT_EQ(at(m, "signin_outcomes_total{outcome=\"" + outcome + "\"}"), want) << outcome;

    // Each histogram counts the calls that got as far, its buckets grow
    // up to the count, and the sum is a duration.
    const std::map<std::string, double> observed = {
        {"signin_callback_duration_seconds", 7},
        {"signin_outbound_duration_seconds{call=\"token\"}", 5},
        {"signin_outbound_duration_seconds{call=\"userinfo\"}", 4},
        {"signin_outbound_duration_seconds{call=\"db_lookup\"}", 2},
        {"signin_outbound_duration_seconds{call=\"db_insert\"}", 1},
    };
    // Of seven callbacks, two stop before the token call (forged state, missing code), leaving 5.
    // The failed exchange leaves 4 user-info calls. The unverified address and the HTML answer
    // leave 2 lookups, and only the first of those needed an insert.
    for (const auto& [series, want] : observed) {
        auto brace = series.find('{');
        std::string name = series.substr(0, brace);
        // Taking 2 off the length drops both braces: {call="token"} becomes call="token".
        std::string labels = brace == std::string::npos ? "" : series.substr(brace + 1, series.size() - brace - 2);
        // Puts the suffix before the labels and the extra label after them, as in
        // signin_outbound_duration_seconds_bucket{call="token",le="+Inf"}. With no labels at all
        // the braces are left out.
        auto with = [&](const std::string& suffix, const std::string& extra = "") {
            std::string all = labels.empty() ? extra : extra.empty() ? labels : labels + "," + extra;
            return name + suffix + (all.empty() ? "" : "{" + all + "}");
        };
        EXPECT_EQ(at(m, with("_count")), want) << series;
        EXPECT_EQ(at(m, with("_bucket", "le=\"+Inf\"")), want) << series;
        EXPECT_GE(at(m, with("_sum")), 0) << series;
        // Buckets are cumulative: each counts the calls up to its bound, so a wider one can't hold
        // fewer.
        double previous = 0;
        for (const char* le : {"0.001", "0.01", "0.1", "1", "10"}) {
            double n = at(m, with("_bucket", std::string("le=\"") + le + "\""));
            EXPECT_GE(n, previous) << series << " le=" << le;
            previous = n;
        }
    }

    // A lower bound only, since connections of earlier requests may still be counted beside the
    // one held open.
    EXPECT_GE(at(m, "signin_http_open_connections"), 1);
    EXPECT_EQ(at(m, "signin_ready"), 1);
    EXPECT_EQ(at(m, "signin_auth_log_dropped_total"), 0);
    EXPECT_GE(at(m, "signin_db_pool_connections{state=\"open\"}"), 1);
    EXPECT_GE(at(m, "signin_db_pool_connections{state=\"open\"}"), at(m, "signin_db_pool_connections{state=\"idle\"}"));

    // The metrics port serves nothing else.
    auto other = testsupport::request(metricsPort, "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(other);
    // The same path is answered with 200 on the service's own port.
    EXPECT_EQ(other->status, 404);
}

// A burst of sign-ins that each hold a database connection at once (an
// insert waits two seconds) leaves idle as many connections as
// DB_MAX_IDLE_CONNS keeps, read from the metrics port.
TEST(IdleConnections, DbMaxIdleConnsReachesThePool) {
    // Must stay above the largest idle limit in the rows, or the pool would have no surplus
    // connections to close.
    constexpr int kBurst = 5;
    const struct {
        const char* setting;  // nullptr: unset
        double idle;
    } rows[] = {{nullptr, 2}, {"0", 0}, {"3", 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting ? row.setting : "unset");
        // A new database for each row: the students of the last burst would otherwise be found,
        // answered with 200, and never reach the slow insert.
        pgtest::Database db;
        db.exec(
            "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;"
            "CREATE TRIGGER slow_insert BEFORE INSERT ON students FOR EACH ROW EXECUTE FUNCTION slow_insert()");
        // Each code gives a different student, so the five sign-ins make five inserts. With one
        // shared student they could not all be answered with 201.
        auto google = fakes::orThrow(fakes::FakeProvider::startStudentPerCode());
        auto env = testsupport::serviceEnv(db.server(), *google);
        int metricsPort = testsupport::freePort();
        env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metricsPort);
        if (row.setting) env["DB_MAX_IDLE_CONNS"] = row.setting;
        ServerProcess service(env);
        ASSERT_TRUE(service.waitForOut("Successfully connected to the database\n")) << service.out();

        // Sized before the threads start: each writes only its own element, so no lock is needed
        // as long as the vector doesn't grow.
        std::vector<int> statuses(kBurst);
        {
            // The jthreads join when this block ends, so the statuses and the metrics are read
            // only after the whole burst is over.
            std::vector<std::jthread> browsers;
            for (int i = 0; i < kBurst; ++i)
                browsers.emplace_back([&, i] {
                    auto r = testsupport::signIn(service.port(), "burst" + std::to_string(i));
                    statuses[i] = r ? r->status : 0;
                });
        }
        for (int status : statuses) EXPECT_EQ(status, 201);
        auto m = scrape(metricsPort);
        EXPECT_EQ(at(m, "signin_db_pool_connections{state=\"idle\"}"), row.idle);
        // Open equals idle when no connection is in use and those above the limit are really
        // closed. With the setting "0" none remains.
        EXPECT_EQ(at(m, "signin_db_pool_connections{state=\"open\"}"), row.idle);
    }
}

}  // namespace
