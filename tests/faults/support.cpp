/*
 * Gives tests a fake sign-in provider, a service process started against it, and probes for its
 * answers, memory and descriptors. Students keeps no sessions: the token it issues spells out the
 * student, and the user-info answer reads that back. Tests may change faults and names while
 * requests arrive, so one mutex guards them. startService ties the parts together; signIn and
 * profile then each talk to the service over a new connection.
 */
#include "faults/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "http/form.hpp"

namespace faults {

namespace {

using namespace std::chrono_literals;

// Codes may hold any bytes; the student they stand for is named by their
// letters, digits and dashes, the rest turned into "_", at most 64 of them.
std::string studentOf(std::string_view code) {
    std::string out;
    for (char c : code.substr(0, 64)) {
        // Works byte by byte, so a two-byte UTF-8 letter becomes "__". No quote or backslash gets
        // through, which lets the result stand unescaped in JSON.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out.push_back(plain ? c : '_');
    }
    return out;
}

fakes::Reply json(int status, std::string body) {
    fakes::Reply r;
    r.response.status = status;
    r.response.headers.set("Content-Type", "application/json");
    r.response.body = std::move(body);
    return r;
}

}  // namespace

std::unique_ptr<Students> Students::start() {
    std::unique_ptr<Students> p(new Students());
    fakes::ServeOptions options;
    options.record = false;  // floods would keep every request
    // The handler keeps a plain pointer to the heap object, which stays put when the unique_ptr is
    // returned. The object must outlive its server, hence server_ being destroyed first.
    auto server =
        fakes::LoopbackServer::start([raw = p.get()](const fakes::Received& in) { return raw->answer(in); }, options);
    if (!server) throw std::runtime_error("provider: " + server.error());
    p->server_ = std::move(*server);
    return p;
}

std::string Students::authUrl() const {
    return server_->baseUrl() + "/o/oauth2/auth";
}
std::string Students::tokenUrl() const {
    return server_->baseUrl() + "/token";
}
std::string Students::userInfoUrl() const {
    return server_->baseUrl() + "/oauth2/v2/userinfo";
}

void Students::set(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

// The key is matched against the code as the token carries it, after studentOf: the student of
// "a/b" is found under "a_b".
void Students::setName(std::string code, std::string jsonName) {
    std::lock_guard lock(mutex_);
    names_[std::move(code)] = std::move(jsonName);
}

void Students::setEmail(std::string code, std::string jsonEmail) {
    std::lock_guard lock(mutex_);
    emails_[std::move(code)] = std::move(jsonEmail);
}

// Counts the request and picks the reply under one lock, so a fault set meanwhile applies wholly
// or not at all. Delays are only noted in the reply, not waited out here with the lock held.
fakes::Reply Students::answer(const fakes::Received& in) {
    std::lock_guard lock(mutex_);
    if (in.path == "/token" && in.method == "POST") {
        ++tokenRequests_;
        fakes::Reply r = json(200, "{\"access_token\":\"tok-" + studentOf(http::queryValue(in.body, "code")) +
                                       "\",\"token_type\":\"Bearer\",\"expires_in\":3600}");
        if (fault_ == Fault::HangToken) r.delay = 1h;
        if (fault_ == Fault::SlowToken) r.delay = 1s;
        return r;
    }
    if (in.path == "/oauth2/v2/userinfo" && in.method == "GET") {
        ++userInfoRequests_;
        std::string code(in.headers.get("Authorization"));
        // "Bearer tok-" is 11 characters long, so "Bearer tok-c123" leaves "c123". Any other
        // header leaves an empty code, still answered with 200.
        code = code.starts_with("Bearer tok-") ? code.substr(11) : "";
        auto name = names_.find(code);
        auto email = emails_.find(code);
        fakes::Reply r =
            json(200, "{\"id\":\"id-" + code + "\",\"email\":\"" +
                          (email != emails_.end() ? email->second : code + "@qel.edu") +
                          "\",\"verified_email\":true,\"name\":\"" +
                          (name != names_.end() ? name->second : "Student " + code) + "\",\"hd\":\"qel.edu\"}");
        switch (fault_) {
            case Fault::HangUserInfo:
                r.delay = 1h;
                break;
            case Fault::CutUserInfo:
                r.cutBody = r.response.body.size() / 2;
                break;
            case Fault::HangUpUserInfo:
                r.hangUp = true;
                break;
            case Fault::HugeUserInfo:
                r.response.body.assign(32u << 20, 'x');
                break;
            case Fault::EndlessUserInfo:
                // The name's string is opened but never closed, and the padding carries on inside
                // it: 300 << 20 is 314,572,800 bytes of 'a'.
                r.response.body = R"({"verified_email":true,"name":")";
                r.padding = std::size_t{300} << 20;
                r.padByte = 'a';
                break;
            default:
                break;
        }
        return r;
    }
    fakes::Reply r;
    http::Error(r.response, "404 page not found", 404);
    return r;
}

std::map<std::string, std::string> serviceEnv(const pgtest::Server& db, const Students& google) {
    return {{"DB_HOST", db.host},
            {"DB_PORT", db.port},
            {"DB_USER", db.user},
            {"DB_PASSWORD", db.password},
            {"DB_NAME", db.dbname},
            {"OAUTH_CLIENT_ID", "client-1"},
            {"OAUTH_CLIENT_SECRET", "secret-1"},
            {"GOOGLE_AUTH_URL", google.authUrl()},
            {"GOOGLE_TOKEN_URL", google.tokenUrl()},
            {"GOOGLE_USERINFO_URL", google.userInfoUrl()}};
}

// The database and provider come first because the service's environment holds their addresses.
// ASSERT_TRUE needs a void function and returns only from this one, so a caller must check for a
// fatal failure itself before going on.
void startService(std::unique_ptr<pgtest::Database>& db, std::unique_ptr<Students>& google,
                  std::unique_ptr<testsupport::ServerProcess>& service) {
    db = std::make_unique<pgtest::Database>();
    google = Students::start();
    service = std::make_unique<testsupport::ServerProcess>(serviceEnv(db->server(), *google));
    ASSERT_TRUE(service->waitForOut("Successfully connected to the database\n")) << service->out();
}

std::string callbackRequest(std::string_view code, std::string_view method) {
    // Eight characters and more name the state cookie.
    std::string state = "state-0-" + std::string(code);
    // The code "c123" gives the state "state-0-c123" and the cookie
    // "qel_state_state-0-=state-0-c123". The prefix fills all eight characters, so the cookie's
    // name is the same for every code. The code is written in unescaped.
    return std::string(method) + " /api/auth/google/callback?state=" + state + "&code=" + std::string(code) +
           " HTTP/1.1\r\nHost: x\r\nCookie: qel_state_" + state.substr(0, 8) + "=" + state + "\r\n\r\n";
}

std::optional<testsupport::RawResponse> signIn(int port, std::string_view code, std::chrono::milliseconds limit) {
    testsupport::RawConnection c(port);
    if (!c.send(callbackRequest(code))) return std::nullopt;
    // The limit bounds the wait for the answer only, not connecting or sending.
    return c.read(false, limit);
}

std::optional<testsupport::RawResponse> profile(int port, std::chrono::milliseconds limit) {
    testsupport::RawConnection c(port);
    if (!c.send("GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
    return c.read(false, limit);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// Counts the entries of /proc/<pid>/fd, giving 0 when it can't be opened. For the calling process
// itself, the descriptor opendir holds is counted too.
long openFiles(pid_t pid) {
    long n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n > 2 ? n - 2 : 0;  // "." and ".."
}

RawPeer::RawPeer(std::string bytes) : bytes_(std::move(bytes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("raw peer: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses fd_ and bytes_ at once.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Read what the client sent first, so that closing does not reset.
            pollfd q{c, POLLIN, 0};
            char buf[4096];
            // One read of up to 4096 bytes, its content ignored; a client that sends nothing gets
            // its answer after a second.
            if (::poll(&q, 1, 1000) > 0) (void)::recv(c, buf, sizeof buf, 0);
            (void)::send(c, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    });
}

RawPeer::~RawPeer() {
    stop_ = true;
    // May take about a second when a silent client is being served.
    thread_.join();
    ::close(fd_);
}

void figure(std::string_view text) {
    // The precision bounds the print, as a string_view need not end in a NUL.
    std::printf("figure: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

}  // namespace faults
