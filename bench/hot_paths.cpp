// The pure functions on the road of a request, one at a time: what each
// costs when nothing else runs. Needs no server.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "http/date.hpp"
#include "http/form.hpp"
#include "http/mux.hpp"
#include "http/path.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"
#include "internal/handlers/authLog.hpp"
#include "internal/handlers/callbackRules.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/handlers/sessionCache.hpp"
#include "internal/models/student.hpp"
#include "internal/router/indexRoutes.hpp"
#include "json/decode.hpp"
#include "oauth2/config.hpp"
#include "oauth2/form.hpp"
#include "oauth2/state.hpp"
#include "orm/statement.hpp"

// Every allocation of the process is counted, so that a benchmark can
// report how many one iteration makes. Out of line, since GCC takes malloc
// and free seen through inlined new and delete for a mismatch.
namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Allocations per iteration, counted from here to the end of the run.
struct AllocationCount {
    benchmark::State& state;
    std::size_t start = allocations.load(std::memory_order_relaxed);
    ~AllocationCount() {
        state.counters["allocs"] =
            benchmark::Counter(static_cast<double>(allocations.load(std::memory_order_relaxed) - start),
                               benchmark::Counter::kAvgIterations);
    }
};

// Paths as browsers send them: already clean, and in need of cleaning.
void CleanPath(benchmark::State& state, const char* path) {
    std::string_view p = path;
    AllocationCount count{state};
    for (auto _ : state) benchmark::DoNotOptimize(http::cleanPath(p));
}
BENCHMARK_CAPTURE(CleanPath, clean, "/api/auth/google/callback");
BENCHMARK_CAPTURE(CleanPath, dirty, "/api//auth/./google/../google/callback/");

// The path as the mux matches it, for a request that arrived clean.
void EscapedPath(benchmark::State& state) {
    http::Request req;
    if (!http::setTarget(req, "/api/auth/google/callback?state=x")) state.SkipWithError("bad target");
    AllocationCount count{state};
    std::string scratch;
    for (auto _ : state) benchmark::DoNotOptimize(http::escapedPath(req, scratch));
}
BENCHMARK(EscapedPath);

// The service's two routers, with its route table and handlers that do
// nothing: matching is what is measured.
struct Routers {
    http::ServeMux main, auth;
    Routers() {
        auto none = [](const http::Request&, http::Response&) -> net::Task<void> { co_return; };
        main.handle("/api/", none);
        auth.handle("POST /auth/OAuth", none);
        auth.handle("GET /auth/google/callback", none);
        auth.handle("GET /auth/profile", none);
    }
};

void Match(benchmark::State& state, const char* method, const char* path) {
    static const Routers routers;
    std::string_view p = path;
    AllocationCount count{state};
    for (auto _ : state) {
        auto outer = routers.main.match(method, p, "");
        benchmark::DoNotOptimize(outer);
        // The mount hands the path without "/api" to the inner router.
        benchmark::DoNotOptimize(routers.auth.match(method, p.substr(4), ""));
    }
}
BENCHMARK_CAPTURE(Match, profile, "GET", "/api/auth/profile");
BENCHMARK_CAPTURE(Match, callback, "GET", "/api/auth/google/callback");
BENCHMARK_CAPTURE(Match, wrongMethod, "GET", "/api/auth/OAuth");
BENCHMARK_CAPTURE(Match, dirty, "GET", "/api//auth/profile");

// Every answer carries it; formatted once a second, read every time.
void CurrentDate(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(http::currentDate());
}
BENCHMARK(CurrentDate);

void FormatDate(benchmark::State& state) {
    std::time_t t = 1'800'000'000;
    for (auto _ : state) benchmark::DoNotOptimize(http::formatDate(t++));
}
BENCHMARK(FormatDate);

// The redirect address and the token request's body are built from these.
void QueryEscape(benchmark::State& state) {
    const std::string redirect = "http://localhost:8080/api/auth/google/callback";
    for (auto _ : state) benchmark::DoNotOptimize(oauth2::queryEscape(redirect));
}
BENCHMARK(QueryEscape);

void AuthCodeURL(benchmark::State& state) {
    const oauth2::Config cfg{
        .ClientID = "1234567890-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com",
        .ClientSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz01",
        .Endpoint = {.AuthURL = "https://accounts.google.com/o/oauth2/auth",
                     .TokenURL = "https://oauth2.googleapis.com/token"},
        .RedirectURL = "http://localhost:8080/api/auth/google/callback",
        .Scopes = {"https://www.googleapis.com/auth/userinfo.email"},
    };
    const std::string state43 = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";
    AllocationCount count{state};
    for (auto _ : state) benchmark::DoNotOptimize(oauth2::AuthCodeURL(cfg, state43));
}
BENCHMARK(AuthCodeURL);

// A fresh state for each sign-in.
void NewState(benchmark::State& state) {
    AllocationCount count{state};
    for (auto _ : state) benchmark::DoNotOptimize(oauth2::newState());
}
BENCHMARK(NewState);

// The callback's query: state, code and scope as Google sends them back.
void CallbackFormValues(benchmark::State& state) {
    const std::string query =
        "state=Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5&code=4%2F0AfJohXkQ8examplecodeexamplecode"
        "&scope=email+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email&authuser=0&prompt=consent";
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::queryValue(query, "state"));
        benchmark::DoNotOptimize(http::queryValue(query, "code"));
    }
}
BENCHMARK(CallbackFormValues);

// A user-info document of Google's shape, decoded as the callback does.
void DecodeUserInfo(benchmark::State& state) {
    const std::string body = R"({
  "id": "100000000000000000001",
  "email": "ada.student@qel.edu",
  "verified_email": true,
  "name": "Ada Student",
  "given_name": "Ada",
  "family_name": "Student",
  "picture": "https://lh3.googleusercontent.com/a/ACg8ocJexamplepictureaddress=s96-c",
  "locale": "en",
  "hd": "qel.edu"
})";
    for (auto _ : state) {
        models::Student userInfo;
        handlers::GoogleFields google;
        auto slots = google.slots();
        auto decoded = json::Decode(body, userInfo, slots);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(userInfo);
    }
}
BENCHMARK(DecodeUserInfo);

// The lookup's statement, as sent and as logged.
void RenderSelect(benchmark::State& state) {
    const std::vector<std::string> conditions{"qel_email = ?"};
    for (auto _ : state) benchmark::DoNotOptimize(orm::selectFirst("students", conditions, "deleted_at", "id"));
}
BENCHMARK(RenderSelect);

void ExplainSelect(benchmark::State& state) {
    const std::vector<std::string> conditions{"qel_email = ?"};
    const std::string sql = orm::selectFirst("students", conditions, "deleted_at", "id");
    const std::vector<orm::Value> params{std::string("ada.student@qel.edu"), std::int64_t{1}};
    for (auto _ : state) benchmark::DoNotOptimize(orm::explain(sql, params));
}
BENCHMARK(ExplainSelect);

// One request through the service's own routes, with the settings of a
// deployment, and (when serialize) the answer's bytes, as the server does
// it after parsing: the in-process share of a request.
// With session, the request carries the cookie of a session that the
// handler's cache holds, as a proxy's check of a signed-in page does.
void ServeThroughRoutes(benchmark::State& state, const char* method, const char* target, bool serialize,
                        bool session = false) {
    configs::Config cfg;
    cfg.OAUTH_CLIENT_ID = "1234567890-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
    cfg.OAUTH_CLIENT_SECRET = "GOCSPX-abcdefghijklmnopqrstuvwxyz01";
    cfg.OAUTH_REDIRECT_URL = "http://localhost:8080/api/auth/google/callback";
    cfg.GOOGLE_AUTH_URL = "https://accounts.google.com/o/oauth2/auth";
    cfg.GOOGLE_TOKEN_URL = "https://oauth2.googleapis.com/token";
    auto handler = handlers::NewHandler(nullptr, cfg);
    auto mainRouter = router::RegisterRoutes(handler);
    http::Request req;
    req.method = method;
    req.target = target;
    req.headers.add("Host", "127.0.0.1:8080");
    req.headers.add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0");
    req.headers.add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    req.headers.add("Accept-Language", "en-GB,en;q=0.5");
    req.headers.add("Cookie", "session_hint=abcdefghijklmnopqrstuvwxyz0123456789");
    if (session) {
        constexpr std::string_view token = "Abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
        handler->sessions->put(handlers::hashToken(token),
                               {.user = "116849182374652310001",
                                .email = "student7@qel.edu",
                                .expiresAt = handlers::SessionCache::wallNow() + std::chrono::hours(1)},
                               handlers::SessionCache::Steady::now());
        req.headers.add("Cookie", handler->sessionCookie.name + "=" + std::string(token));
    }
    if (!http::setTarget(req, std::string(target))) {
        state.SkipWithError("bad target");
        return;
    }
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
            AllocationCount count{state};
            for (auto _ : state) {
                http::Response res;
                co_await mainRouter->serve(req, res);
                benchmark::DoNotOptimize(res);
                if (!serialize) continue;
                bool keepAlive = true;
                benchmark::DoNotOptimize(http::serializeResponse(req, res, keepAlive));
            }
        },
        boost::asio::detached);
    io.run();
}
BENCHMARK_CAPTURE(ServeThroughRoutes, profile, "GET", "/api/auth/profile", true);
BENCHMARK_CAPTURE(ServeThroughRoutes, signInRedirect, "POST", "/api/auth/OAuth", true);
BENCHMARK_CAPTURE(ServeThroughRoutes, checkFromMemory, "GET", "/api/auth/check", true, true);
BENCHMARK_CAPTURE(ServeThroughRoutes, profileRoutesOnly, "GET", "/api/auth/profile", false);
BENCHMARK_CAPTURE(ServeThroughRoutes, signInRedirectRoutesOnly, "POST", "/api/auth/OAuth", false);

// The auth log's share of a sign-in on the loop: its line made and handed
// to the writer's queue (the writing itself is the writer thread's).
void AuthLogLine(benchmark::State& state, handlers::AuthLogFormat format) {
    const handlers::AuthEvent e{.event = "signin",
                                .outcome = "logged_in",
                                .status = 200,
                                .studentId = "100000000000000000001",
                                .email = "ada.lovelace@qel.edu",
                                .client = "203.0.113.9",
                                .userAgent =
                                    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                    "Chrome/131.0.0.0 Safari/537.36"};
    auto writer = logfile::Writer::open("/dev/null", nullptr);
    if (!writer) {
        state.SkipWithError(writer.error().c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize((*writer)->offer(handlers::authLogLine(e, format, std::chrono::system_clock::now())));
}
BENCHMARK_CAPTURE(AuthLogLine, text, handlers::AuthLogFormat::Text);
BENCHMARK_CAPTURE(AuthLogLine, json, handlers::AuthLogFormat::Json);

}  // namespace

BENCHMARK_MAIN();
