// google-standin: Google's sign-in played on 127.0.0.1 for a local run of
// the service and for its benchmarks. The client it accepts comes from the
// same environment variables as the service's (the secret never travels on
// a command line, where every user of the machine could read it).

#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "provider/google.hpp"
#include "provider/standin.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: google-standin [--address A] [--port N] [--sign-in-url URL] [--fast] [--threads N]\n"
    "Serves Google's sign-in endpoints on 127.0.0.1 only, unless told otherwise.\n"
    "  --address A         the IPv4 address to listen on (default 127.0.0.1; another only on a test network)\n"
    "  --port N            port (default 0: any free port; the first line printed names it)\n"
    "  --sign-in-url URL   the service's sign-in page, for the start page's link\n"
    "                      (default: the redirect address's origin + /api/auth/signin)\n"
    "  --fast              for load tests: answer the authorization endpoint at once, without a page, for the\n"
    "                      student that login_hint names; codes reusable; nothing expires\n"
    "  --threads N         threads that answer (default 1; more for a load test, 1 to 64)\n"
    "Environment: OAUTH_CLIENT_ID and OAUTH_CLIENT_SECRET (the one client accepted, both required),\n"
    "OAUTH_REDIRECT_URL (its registered redirect address; default\n"
    "http://localhost:8080/api/auth/google/callback).\n";

// The line is put together first and written with one call, so lines from several server threads
// do not mix. The flush matters when stdout is a pipe or a file, where the line would otherwise
// sit in the buffer and a script waiting for the address would not see it.
void say(const std::string& line) {
    std::string out = "google-standin: " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// Returns the exit status 2, so that main can report and leave in one statement; a failure to
// start the server gives 1 instead. The lengths are passed along because a string_view need not
// end in a null byte.
int usage(std::string_view problem) {
    std::fprintf(stderr, "google-standin: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

// An unset variable and one set to nothing both come back empty, so callers test only for empty.
// The null check is needed because a std::string must not be built from a null pointer.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    provider::StandIn standIn;
    // A reference into standIn, so the options below configure the object that answers the
    // requests.
    provider::Settings& settings = standIn.settings;
    std::uint16_t port = 0;
    unsigned threads = 1;
    std::string address = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that needs a value but comes last matches none of its branches and is reported
        // as unknown.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        } else if (arg == "--fast") {
            settings.fast = true;
        } else if (arg == "--port" && hasValue) {
            const std::string_view v = argv[++i];
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            // Parsing must succeed and reach the end of the text: "80x" stops at the x, and 70000
            // does not fit in 16 bits, so both are refused.
            if (ec != std::errc() || end != v.data() + v.size()) return usage("--port needs a number from 0 to 65535");
        } else if (arg == "--threads" && hasValue) {
            const std::string_view v = argv[++i];
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), threads);
            // The range is checked apart from the parse, since 0 and 65 are well-formed numbers.
            if (ec != std::errc() || end != v.data() + v.size() || threads < 1 || threads > 64)
                return usage("--threads needs a number from 1 to 64");
        } else if (arg == "--address" && hasValue) {
            address = argv[++i];
        } else if (arg == "--sign-in-url" && hasValue) {
            settings.signInUrl = argv[++i];
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }
    settings.clientId = env("OAUTH_CLIENT_ID");
    settings.clientSecret = env("OAUTH_CLIENT_SECRET");
    settings.redirectUri = env("OAUTH_REDIRECT_URL");
    if (settings.redirectUri.empty()) settings.redirectUri = "http://localhost:8080/api/auth/google/callback";
    if (settings.clientId.empty() || settings.clientSecret.empty())
        return usage("OAUTH_CLIENT_ID and OAUTH_CLIENT_SECRET must be set");
    // Derived only when the option gave no address, and after the redirect address has its
    // default, on which it depends. An empty result is taken as a redirect address that is not
    // absolute.
    if (settings.signInUrl.empty()) settings.signInUrl = provider::signInUrlFor(settings.redirectUri);
    if (settings.signInUrl.empty()) return usage("OAUTH_REDIRECT_URL is not an absolute address");

    // SIGINT and SIGTERM are taken by sigwait below; the server's
    // threads inherit the mask, so neither interrupts them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Must come before the server starts, as threads take their signal mask from the one that
    // creates them. A signal that arrives during startup stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // A copy for the handler, which reads it after giving up the lock.
    const bool fast = settings.fast;
    provider::ServeOptions options;
    options.port = port;
    options.address = address;
    options.record = false;
    options.threads = threads;
    // The threads share the codes and tokens; an answer is short next to
    // reading and writing it, which happen outside the lock.
    std::mutex standInMutex;
    // The handler refers to standIn and the mutex, so both are declared before the server and
    // outlive its threads.
    auto server = provider::LoopbackServer::start(
        [&standIn, &standInMutex, fast](const provider::Received& in) {
            // A unique_lock, because it is released early: the log line below is written outside
            // it, and a slow terminal does not hold up the other threads' answers.
            std::unique_lock lock(standInMutex);
            provider::Reply r = provider::answer(standIn, in, provider::Clock::now());
            lock.unlock();
            // Path and status only: queries and bodies carry codes and secrets.
            if (!fast) say(in.method + " " + in.path + " " + std::to_string(r.response.status));
            return r;
        },
        options);
    if (!server) {
        std::fprintf(stderr, "google-standin: %s\n", server.error().c_str());
        return 1;
    }
    // Taken from the running server, because with port 0 the real port is known only now.
    const std::string base = (*server)->baseUrl();
    say("listening on " + base +
        (address == "127.0.0.1" ? " (127.0.0.1 only: not reachable from other machines)" : ""));
    say("start page " + base + "/");
    // Printed as NAME=value pairs that can be copied into the environment of the service. The
    // paths are the same constants that the provider's code shares.
    say("GOOGLE_AUTH_URL=" + base + std::string(provider::kAuthPath) + " GOOGLE_TOKEN_URL=" + base +
        std::string(provider::kTokenPath) + " GOOGLE_USERINFO_URL=" + base + std::string(provider::kUserInfoPath));
    // The client's ID is shown, but its secret is not.
    say("client " + settings.clientId + ", redirect address " + settings.redirectUri + ", sign-in page " +
        settings.signInUrl);
    if (fast) say("fast mode: no page, codes reusable, nothing expires");

    int sig = 0;
    // The main thread sleeps here while the server's threads do the work.
    sigwait(&stop, &sig);
    // Destroys the server and joins its threads, so no request line can follow the last message
    // and no handler is left when standIn and the mutex go away.
    server->reset();
    // Only two signals are in the set, so whatever is not SIGINT is SIGTERM.
    say(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}
