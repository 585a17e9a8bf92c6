/*
 * Runs nginx as a child process in front of the instances, drives whole sign-ins through it over
 * raw connections, and compares what the clients were told with what the database holds.
 * signInThrough sends three requests in order, each after the first built from the answer before
 * it. Load repeats that on several threads, which share one counter and one list behind a mutex.
 * The list that Load::stop returns feeds registeredWithoutRow, sessionsNotLive and summary, and
 * summary adds the counts read from nginx's access log.
 */
#include "cluster/support.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "escape/escape.hpp"
#include "support/process.hpp"
#include "support/signin.hpp"

namespace cluster {

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

bool accepts(int port) {
    try {
        testsupport::RawConnection c(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

std::optional<testsupport::RawResponse> send(int port, const std::string& request) {
    try {
        testsupport::RawConnection c(port);
        // A failed send and a thrown connection error both end as nullopt, so callers have one way
        // to tell that no answer came.
        if (!c.send(request)) return std::nullopt;
        return c.read(false, 30s);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Gives 64 hex digits for the 32 bytes of a SHA-256. sessionsNotLive compares them with
// PostgreSQL's encode(..., 'hex'), so both sides must write hex alike.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return escape::hex({digest, size});
}

// The query must yield one text column, which the alias names v. Values travel as one comma-joined
// string, so a value with a comma would come back as two.
std::set<std::string> column(const pgtest::Server& db, const std::string& sql) {
    std::set<std::string> out;
    std::stringstream all(pgtest::queryValue(db, "SELECT string_agg(v, ',') FROM (" + sql + ") AS t(v)"));
    for (std::string item; std::getline(all, item, ',');) out.insert(item);
    return out;
}

}  // namespace

// TEST_WORK_DIR must be set. The constructor returns once the port accepts connections, and throws
// with the error log's text if nginx exits first or 10 seconds pass.
Nginx::Nginx(int port, const std::vector<int>& instances) : port_(port) {
    // Under the run's folder, which nginx's workers (nobody, when the tests
    // run as root) can enter.
    prefix_ = std::string(std::getenv("TEST_WORK_DIR")) + "/" + pgtest::uniqueName("nginx");
    ::mkdir(prefix_.c_str(), 0755);
    ::chmod(prefix_.c_str(), 0755);
    std::string example = readFile(std::string(SOURCE_DIR) + "/docs/examples/load-balancer.conf");
    std::string servers;
    // With max_fails=1 a single failed attempt takes an instance out of rotation for the 5 seconds
    // of fail_timeout.
    for (int p : instances) servers += "server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=5s;\n    ";
    replaceAll(example, "@LISTEN@", "127.0.0.1:" + std::to_string(port));
    replaceAll(example, "@SERVERS@", servers);
    // The unnamed stream closes at the end of its statement, so the file is complete before nginx
    // is started.
    std::ofstream(prefix_ + "/load-balancer.conf") << example;
    std::ofstream(prefix_ + "/nginx.conf")
        << "worker_processes 1;\npid " << prefix_ << "/nginx.pid;\nerror_log " << prefix_
        << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
        << "    log_format upstreams '$status $request_method $uri upstream $upstream_addr $upstream_status';\n"
        << "    access_log " << prefix_ << "/access.log upstreams;\n"
        << "    client_body_temp_path " << prefix_ << "/client_body;\n    proxy_temp_path " << prefix_
        << "/proxy;\n    fastcgi_temp_path " << prefix_ << "/fastcgi;\n    uwsgi_temp_path " << prefix_
        << "/uwsgi;\n    scgi_temp_path " << prefix_ << "/scgi;\n    include " << prefix_
        << "/load-balancer.conf;\n}\n";

    const char* bin = std::getenv("NGINX_BIN") ? std::getenv("NGINX_BIN") : "/usr/sbin/nginx";
    // Built before the fork, so the child has no memory to allocate between fork and exec.
    const std::string conf = prefix_ + "/nginx.conf", errorLog = prefix_ + "/error.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close_range(3, ~0U, 0);
        // "daemon off;" keeps nginx in the foreground, so pid_ is the process to signal and wait
        // for. A failed exec ends the child with 127, which the loop below notices as an exit.
        execl(bin, bin, "-p", prefix_.c_str(), "-e", errorLog.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (auto deadline = Clock::now() + 10s; !accepts(port_);) {
        int status = 0;
        // WNOHANG makes waitpid return at once, and it gives pid_ only when the child has ended. A
        // refused configuration is thus reported without sitting out the 10 seconds.
        if (Clock::now() > deadline || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nginx did not start: " + errors());
        }
        std::this_thread::sleep_for(20ms);
    }
}

Nginx::~Nginx() {
    // The wait comes before the folder is removed, so nginx no longer writes there and leaves no
    // zombie. The guard matters because kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    (void)std::system(("rm -rf '" + prefix_ + "'").c_str());
}

// Counts lines, one per request. A request tried on two instances is one request and one retry,
// and a log that cannot be read gives zeros.
Nginx::Log Nginx::log() const {
    Log out;
    std::stringstream lines(readFile(prefix_ + "/access.log"));
    for (std::string line; std::getline(lines, line);) {
        ++out.requests;
        // "$upstream_addr" lists each instance tried, separated by ", ".
        if (line.find(", ") != std::string::npos) ++out.retried;
    }
    return out;
}

std::string Nginx::errors() const {
    return readFile(prefix_ + "/error.log");
}

std::string SignIn::describe() const {
    return code + ": start " + std::to_string(started) + ", callback " + std::to_string(finished) + ", check " +
           std::to_string(checked);
}

SignIn signInThrough(int port, const std::string& code) {
    SignIn s;
    s.code = code;
    s.began = Clock::now();
    // Sets the end time on each way out, since every return of this function passes through here.
    auto done = [&] {
        s.ended = Clock::now();
        return s;
    };
    // Notes the step that did not give the answer it should.
    auto failedAt = [&](std::string step, const std::optional<testsupport::RawResponse>& r) {
        // Gives "the callback with 502" or "the check without an answer". summary adds a colon and
        // the answer's text to this to group failures.
        s.failedStep = std::move(step) + (r ? " with " + std::to_string(r->status) : " without an answer");
        if (r) s.failedAnswer = r->body;
        return done();
    };
    auto start = send(port, "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const auto started = start ? testsupport::startedSignIn(*start) : std::nullopt;
    // started stays 0 when the answer is no usable start, whatever its status was; the status then
    // shows in failedStep.
    if (!started) return failedAt("the start", start);
    s.started = start->status;
    auto back = send(port, testsupport::callbackRequest(code, started));
    if (back) s.finished = back->status;
    if (const std::string session = back ? back->cookie("qel_session") : ""; !session.empty())
        s.token = session.substr(session.find('=') + 1);
    if (s.token.empty() || (s.finished != 201 && s.finished != 200)) return failedAt("the callback", back);
    auto check = send(port, "GET /api/auth/check HTTP/1.1\r\nHost: x\r\nCookie: qel_session=" + s.token + "\r\n\r\n");
    if (check) s.checked = check->status;
    if (s.checked != 200) return failedAt("the check", check);
    return done();
}

Load::Load(int port, int threads, std::string prefix) : port_(port), prefix_(std::move(prefix)) {
    constexpr int kMaxSignIns = 20'000;
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            while (running_) {
                // The atomic increment hands each number to one thread, so no two sign-ins share a
                // code.
                int n = next_++;
                if (n >= kMaxSignIns) return;
                SignIn s = signInThrough(port_, prefix_ + std::to_string(n));
                bool failed = !s.ok();
                {
                    std::lock_guard lock(mutex_);
                    done_.push_back(std::move(s));
                }
                // A failing cluster is not hammered.
                if (failed) std::this_thread::sleep_for(20ms);
            }
        });
    }
}

Load::~Load() {
    stop();
}

std::size_t Load::finished() const {
    std::lock_guard lock(mutex_);
    return done_.size();
}

std::size_t Load::succeededAfter(Clock::time_point t) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // A sign-in already under way at t is left out, even if it succeeded later.
    for (const SignIn& s : done_) n += s.ok() && s.began > t;
    return n;
}

// Looks every 20 ms, and tests the count before the deadline, so reaching count in the last moment
// still gives true.
bool Load::waitFor(std::size_t count, std::chrono::seconds limit) const {
    for (auto deadline = Clock::now() + limit; finished() < count;) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<SignIn> Load::stop() {
    running_ = false;
    // Destroying the jthreads joins them, each after its current sign-in. The mutex must not be
    // held here, because they need it to store that last result. A second call finds no threads
    // and returns the same list.
    threads_.clear();
    std::lock_guard lock(mutex_);
    return done_;
}

std::vector<std::string> registeredWithoutRow(const pgtest::Server& db, const std::vector<SignIn>& signIns) {
    const std::set<std::string> stored = column(db, "SELECT qel_email FROM students");
    std::vector<std::string> missing;
    for (const SignIn& s : signIns) {
        // Sign-ins answered 200 or left without an answer are not judged, as only a 201 promised a
        // new row.
        if (s.finished == 201 && !stored.contains(s.code + "@qel.edu")) missing.push_back(s.code);
    }
    return missing;
}

std::vector<std::string> sessionsNotLive(const pgtest::Server& db, const std::vector<SignIn>& signIns) {
    const std::set<std::string> live =
        column(db,
               "SELECT encode(se.token_hash, 'hex') FROM sessions se JOIN students st ON st.id = se.student_id "
               "WHERE se.expires_at > now() AND st.deleted_at IS NULL");
    std::vector<std::string> dead;
    for (const SignIn& s : signIns) {
        // The table keeps a hash of the token, so the token is hashed before the lookup. A sign-in
        // whose check failed is judged too, if it got a token.
        if (!s.token.empty() && !live.contains(sha256Hex(s.token))) dead.push_back(s.code);
    }
    return dead;
}

std::string summary(const std::vector<SignIn>& signIns, const Nginx::Log& log) {
    std::size_t failed = 0, registered = 0;
    // Each way of failing (the step, its status and the answer's text up
    // to the names of the database and the user), how often, and the
    // first answer of its kind.
    std::map<std::string, std::pair<std::size_t, std::string>> kinds;
    for (const SignIn& s : signIns) {
        registered += s.finished == 201;
        if (s.ok()) continue;
        ++failed;
        auto& [n, example] = kinds[s.failedStep + ": " + s.failedAnswer.substr(0, s.failedAnswer.find('`'))];
        // The count starts at 0, so the first failure of a kind supplies the example. For an empty
        // answer find_last_not_of gives npos, and adding 1 wraps to 0, which leaves the example
        // empty.
        if (n++ == 0)
            example = s.failedAnswer.substr(0, std::min<std::size_t>(300, s.failedAnswer.find_last_not_of('\n') + 1));
    }
    std::string out = std::to_string(signIns.size()) + " sign-ins (" + std::to_string(registered) + " answered 201), " +
                      std::to_string(log.requests) + " requests through nginx, " + std::to_string(failed) +
                      " sign-ins failed, " + std::to_string(log.retried) +
                      " requests retried on another instance by nginx";
    for (const auto& [step, kind] : kinds)
        out +=
            "\n  " + std::to_string(kind.first) + " failed at " + step.substr(0, step.find(':')) + ": " + kind.second;
    return out;
}

}  // namespace cluster
