#pragma once
// Starting the real server binary for end-to-end tests, and speaking raw
// HTTP to it over loopback sockets.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/system.hpp"

namespace testsupport {

// The resident memory of a process in KiB (VmRSS), 0 when unknown.
long residentKiB(pid_t pid);

// build/server run with the given settings (and no DB_*, OAUTH_*, GOOGLE_*
// variables from the test's own environment), stdout and stderr captured.
class ServerProcess {
public:
    // Starts the server on a free port and waits until it listens there
    // (unless waitReady is false). runUnder is a program and
    // its arguments that run the server, such as {"prlimit", "--nofile=64"};
    // args are the server's own (a command such as {"sessions", "purge"}).
    explicit ServerProcess(std::map<std::string, std::string> env = {}, bool waitReady = true,
                           std::vector<std::string> runUnder = {}, const std::vector<std::string>& args = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // UndefinedBehaviorSanitizer's vptr check reads an object of a type it
    // has not seen there before through a pipe it opens. In a server out of
    // descriptors that fails, and it reports the object, valid as it is, as
    // one with an invalid vptr: such reports of this server, and the leaks of
    // the type names they demangled, fail no test.
    void ignoreInvalidVptrReports() { ignoreInvalidVptr_ = true; }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits for standard output to contain text (bounded).
    bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Sends sig and waits for the exit status (nullopt when it did not exit in
    // time). The limit only catches a server that never exits: a sanitized
    // build on a busy machine takes seconds to.
    std::optional<int> stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits for the process to exit on its own.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    enum class Start { Listening, PortTaken, Failed };
    void spawn(const std::map<std::string, std::string>& env, std::vector<std::string> argv);
    // Waits until this server listens on its port, or has exited.
    Start awaitListening();

    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::optional<int> status_;
    bool ignoreInvalidVptr_ = false;
};

struct RawResponse {
    std::string statusLine;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;  // first value, case-insensitive; empty if none
    bool has(const std::string& name) const;
    std::vector<std::string> values(const std::string& name) const;  // every value, in order, case-insensitive
    // "name=value" of the first Set-Cookie of the cookie name, or of name
    // with the prefix "__Host-" or "__Secure-" that an https deployment
    // gives it; the value is empty in one that expires the cookie. Empty if
    // there is none.
    std::string cookie(const std::string& name) const;
};

// One client connection to 127.0.0.1.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    // Reads one answer; a HEAD answer has no body whatever its headers say.
    std::optional<RawResponse> read(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the peer closed the connection (reads nothing more within limit).
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(5));
    int fd() const { return fd_; }

private:
    bool fill(std::chrono::milliseconds limit);
    int fd_ = -1;
    std::string buffered_;
    bool eof_ = false;
};

// Sends one request on a fresh connection and reads its answer.
std::optional<RawResponse> request(int port, const std::string& bytes, bool head = false);

}  // namespace testsupport
