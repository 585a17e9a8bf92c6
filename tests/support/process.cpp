/*
 * Runs the server program as a child process and talks to it in raw HTTP/1.1. ServerProcess
 * chooses a port, builds the environment, forks with output going to files in a temporary folder,
 * and waits until the child itself listens. Its destructor stops the child and turns sanitizer
 * reports in its error output into test failures. RawConnection collects received bytes in
 * buffered_ and cuts one response at a time from the front, so what arrived beyond it is there for
 * the next read. request is the short form for one exchange on a connection of its own.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "escape/escape.hpp"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Returns -1 when nothing accepts on the port. SOCK_CLOEXEC keeps the socket out of programs the
// tests start meanwhile.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether process pid holds a socket that listens on port, on any address:
// the listening sockets of the port, by inode, from the kernel's tables,
// against the process's descriptors.
bool listensOn(pid_t pid, int port) {
    std::vector<std::string> inodes;
    // A server bound to the IPv6 wildcard address appears only in the second table, so both are
    // read.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            // 0A is the kernel's code for a listening socket; established connections on the same
            // port are passed over.
            if (state != "0A" || colon == std::string::npos) continue;
            // The port stands in hex after the colon, so 8080 appears as 1F90. The text built here
            // has the form that the links under /proc/<pid>/fd point to.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
        }
    }
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    // When the process is gone, ec takes the error and the loop has no entries, so the answer is
    // false.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code lec;
        // A descriptor may be closed between listing and reading it; such an entry is skipped.
        const std::string target = std::filesystem::read_symlink(entry.path(), lec).string();
        if (!lec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
    }
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entries have the form NAME=value. A prefix that ends in '=' names exactly one variable, so PORT=
// does not match PORTAL=x, while DB_ takes in DB_HOST and its like. spawn drops these, so the
// server sees only the values a test gives.
bool ownedVariable(const char* entry) {
    for (const char* prefix : {"DB_", "OAUTH_", "GOOGLE_", "PORT=", "ALLOWED_EMAIL_DOMAIN=", "SHUTDOWN_DELAY=",
                               "METRICS_ADDR=", "HTTP_", "MAX_CONNECTIONS="})
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// Where UndefinedBehaviorSanitizer's first report in err starts; unless
// invalidVptrCounts, leaving out those of an object whose vptr it found
// invalid.
std::size_t undefinedBehaviour(const std::string& err, bool invalidVptrCounts) {
    const std::string_view text(err);
    for (auto at = text.find("runtime error:"); at != std::string::npos; at = text.find("runtime error:", at + 1)) {
        // find returns npos when there is no next line, and npos + 1 wraps to 0, which marks that
        // case.
        const std::size_t note = text.find('\n', at) + 1;  // 0 when there is no next line
        const std::string_view noteLine = note == 0 ? "" : text.substr(note, text.find('\n', note) - note);
        if (!invalidVptrCounts && noteLine.ends_with(": note: object has invalid vptr")) continue;
        return at;
    }
    return std::string::npos;
}

// Where LeakSanitizer's report in err starts; unless demanglerCounts,
// nothing when every leak it lists was allocated by libstdc++ straight
// from the sanitizers' runtime: the demangled names of the reports that
// the vptr check makes, which it keeps where the leak check cannot see.
std::size_t leaks(const std::string& err, bool demanglerCounts) {
    const std::size_t at = err.find("ERROR: LeakSanitizer");
    if (at == std::string::npos || demanglerCounts) return at;
    std::istringstream report(err.substr(at));
    std::vector<std::string> frames;
    bool listed = false;
    // A leak is of this kind when its stack has exactly two frames and the second, the caller of
    // the allocator, is in libstdc++.
    auto demangler = [&] { return frames.size() == 2 && frames[1].find("libstdc++") != std::string::npos; };
    for (std::string line; std::getline(report, line);) {
        if (line.find("allocated from:") != std::string::npos) {
            // A new heading ends the leak before it, so that one is judged here; the last leak has
            // no heading after it and is judged behind the loop.
            if (listed && !demangler()) return at;
            listed = true;
            frames.clear();
        } else if (line.find("    #") == 0) {
            frames.push_back(line);
        }
    }
    // A report in which no leak was recognised counts as a real one.
    return listed && demangler() ? std::string::npos : at;
}

}  // namespace

// Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the unit. Gives 0
// when the process is gone.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, bool waitReady, std::vector<std::string> runUnder,
                             const std::vector<std::string>& args) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/qel-server.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The wrapper's words come first, then the server, then its arguments. Without a wrapper the
    // server is the program itself.
    runUnder.emplace_back(SERVER_BIN);
    runUnder.insert(runUnder.end(), args.begin(), args.end());
    // A free port may be bound by another test's process before this one
    // binds it; a server that finds its port taken is started again on
    // another, when the port was ours to choose.
    const bool portChosenHere = !env.contains("PORT");
    for (int attempt = 1;; ++attempt) {
        if (portChosenHere) env["PORT"] = std::to_string(freePort());
        port_ = std::atoi(env["PORT"].c_str());
        spawn(env, runUnder);
        // Without waiting, the caller gets the object right after the fork and can watch a start
        // that is meant to fail.
        if (!waitReady) return;
        const Start started = awaitListening();
        if (started == Start::Listening) return;
        // Attempts 1 and 2 may lead to another try; the third failure falls through to the
        // exception, as does any failure on a port the test chose.
        if (started == Start::PortTaken && portChosenHere && attempt < 3) {
            // No status means that the child still runs. It must be killed and reaped before spawn
            // overwrites pid_.
            if (!status_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            // Otherwise wait would return the old child's status for the new one.
            status_.reset();
            continue;
        }
        throw std::runtime_error("server did not start on port " + std::to_string(port_) + "; stderr: " + err() +
                                 " stdout: " + out());
    }
}

void ServerProcess::spawn(const std::map<std::string, std::string>& env, std::vector<std::string> argvStrings) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // An inherited variable that the test also sets is left out, because with two entries of
        // one name getenv commonly finds the first.
        bool overridden = env.contains(std::string(entry.substr(0, entry.find('='))));
        if (!ownedVariable(*e) && !overridden) entries.emplace_back(entry);
    }
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into entries, which must not grow or change from here on.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<char*> argv;
    for (auto& arg : argvStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::string outPath = dir_ + "/stdout", errPath = dir_ + "/stderr";
    // The strings and pointer arrays are built before the fork: in the child of a program with
    // threads, only async-signal-safe calls are allowed until exec. If exec fails, the child
    // leaves with _exit, so gtest's exit handlers do not run a second time.
    pid_ = ::fork();
    if (pid_ == 0) {
        // Truncated on each start, so that a retry does not find the previous attempt's bind
        // error.
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // Nothing of the test's own: an inherited listening socket of a fake
        // peer would keep taking connections after the fake has gone.
        ::close_range(3, ~0U, 0);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ServerProcess::Start ServerProcess::awaitListening() {
    // Its own listening socket, not a connection that succeeds: that could
    // be another process's that holds the port.
    for (int i = 0; i < 400; ++i) {  // up to 20 s under sanitizers
        if (listensOn(pid_, port_)) return Start::Listening;
        // A child that has already ended will not listen any more, so the rest of the 20 s is not
        // waited out.
        if (wait(0ms)) break;
        std::this_thread::sleep_for(50ms);
    }
    return err().find(": bind: Address already in use") != std::string::npos ? Start::PortTaken : Start::Failed;
}

ServerProcess::~ServerProcess() {
    // Stopped as an operator stops it, so that the sanitizers' checks at
    // exit run in the server too; a leak or a fault it reports fails the
    // test that ran it.
    if (!status_ && pid_ > 0 && !stop(SIGTERM)) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (pid_ > 0) {
        // Read after the child has ended, since the sanitizers write their last reports at exit.
        const std::string e = err();
        for (std::size_t at : {leaks(e, !ignoreInvalidVptr_), e.find("ERROR: AddressSanitizer"),
                               undefinedBehaviour(e, !ignoreInvalidVptr_)})
            if (at != std::string::npos) ADD_FAILURE() << "the server reported: " << e.substr(at, 4000);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
}

std::string ServerProcess::out() const {
    return readFile(dir_ + "/stdout");
}
std::string ServerProcess::err() const {
    return readFile(dir_ + "/stderr");
}

bool ServerProcess::waitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, for text that came during the final sleep; with a limit of zero it is the
    // only one.
    return out().find(text) != std::string::npos;
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so its status is kept and given again to later callers.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // Death by a signal is told as a shell tells it: signal 9 gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // A limit of zero means one look without sleeping. An empty result means the child was
        // still running.
        if (limit.count() == 0) break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::optional<int> ServerProcess::stop(int sig, std::chrono::milliseconds limit) {
    // Once the child is reaped its pid may belong to another process, so it is no longer
    // signalled.
    if (!status_) ::kill(pid_, sig);
    return wait(limit);
}

// Gives the first match, ignoring case. A missing header and an empty one both give "", and has
// tells them apart.
std::string RawResponse::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (escape::equalFold(n, name)) return v;
    return {};
}

bool RawResponse::has(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (escape::equalFold(n, name)) return true;
    return false;
}

std::vector<std::string> RawResponse::values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (escape::equalFold(n, name)) out.push_back(v);
    return out;
}

// Returns "name=value" without the attributes, and with the prefix the server used: asked for sid,
// "__Host-sid=abc; Path=/" gives "__Host-sid=abc".
std::string RawResponse::cookie(const std::string& name) const {
    for (const std::string& v : values("Set-Cookie")) {
        for (std::string_view prefix : {"", "__Host-", "__Secure-"})
            if (v.starts_with(std::string(prefix) + name + "=")) return v.substr(0, v.find(';'));
    }
    return {};
}

RawConnection::RawConnection(int port) : fd_(connectTo(port)) {
    if (fd_ < 0) throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes writing
        // to a closed connection an error; the SIGPIPE it would raise otherwise ends the test
        // program.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for one batch of bytes and appends it. False means either that time ran out or that the
// stream ended, and eof_ tells which.
bool RawConnection::fill(std::chrono::milliseconds limit) {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error, such as a reset, counts as the end of the stream too.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// One deadline covers the whole response, however many pieces it comes in. The result is empty
// when the headers, or a body of known length, do not arrive complete in time. head is for answers
// to HEAD, whose Content-Length describes a body that is not sent.
std::optional<RawResponse> RawConnection::read(bool head, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        // Held at zero, because poll takes a negative timeout as no limit.
        return std::max(
            0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(left())) return std::nullopt;
    RawResponse r;
    std::istringstream lines(buffered_.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.statusLine = line;
    // "HTTP/1.1 " is nine characters long and the code takes three more, so a shorter line has no
    // code to read.
    if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    buffered_.erase(0, end + 4);
    // These responses have no body by definition. An interim 1xx is returned as a response of its
    // own, and the final one takes another read.
    if (head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.has("Content-Length")) {
        auto size = static_cast<std::size_t>(std::stoul(r.header("Content-Length")));
        while (buffered_.size() < size)
            if (!fill(left())) return std::nullopt;
        r.body = buffered_.substr(0, size);
        // Bytes beyond the body belong to the next response and stay.
        buffered_.erase(0, size);
    } else if (escape::equalFold(r.header("Transfer-Encoding"), "chunked")) {
        while (true) {
            std::size_t eol;
            while ((eol = buffered_.find("\r\n")) == std::string::npos)
                if (!fill(left())) return std::nullopt;
            std::size_t size = std::stoul(buffered_.substr(0, eol), nullptr, 16);
            // The size line, its line end, the data and the data's line end must all be there. For
            // "5\r\nhello\r\n" that is 1 + 2 + 5 + 2 = 10 bytes. The closing "0\r\n\r\n" passes
            // the same way with 5 bytes, adds nothing and ends the loop.
            while (buffered_.size() < eol + 2 + size + 2)
                if (!fill(left())) return std::nullopt;
            r.body += buffered_.substr(eol + 2, size);
            buffered_.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        // With neither length nor chunks the body runs until the peer closes, so bytes are
        // gathered until fill brings no more.
        while (fill(left())) {
        }
        r.body = std::move(buffered_);
        // A moved-from string has no defined content, so it is emptied explicitly.
        buffered_.clear();
    }
    return r;
}

// Bytes that still arrive are kept in buffered_ and do not count as a close; the wait goes on
// until the stream ends or the limit is reached.
bool RawConnection::closedByPeer(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < deadline) {
        if (!fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) &&
            !eof_)
            return false;
    }
    return eof_;
}

// Throws when it cannot connect, but returns empty when sending fails or no complete response
// comes. The connection is closed on return.
std::optional<RawResponse> request(int port, const std::string& bytes, bool head) {
    RawConnection c(port);
    if (!c.send(bytes)) return std::nullopt;
    return c.read(head);
}

}  // namespace testsupport
