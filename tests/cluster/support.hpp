#pragma once
// What the cluster tests share: nginx in front of the instances (with
// docs/examples/load-balancer.conf), whole sign-ins through it, sign-ins
// from several threads at once, and what they left in the database.
//
// Everything here blocks; it is for driving the processes under test.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pg.hpp"

namespace cluster {

using Clock = std::chrono::steady_clock;

// nginx on 127.0.0.1:port in front of instances on loopback, from a prefix
// of its own under TEST_WORK_DIR. Stopped when the object goes.
class Nginx {
public:
    Nginx(int port, const std::vector<int>& instances);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    // Requests in the access log so far, and those nginx passed to more
    // than one instance.
    struct Log {
        std::size_t requests = 0, retried = 0;
    };
    Log log() const;
    std::string errors() const;  // its error log

private:
    std::string prefix_;
    int port_;
    pid_t pid_ = -1;
};

// A whole sign-in: its start (POST /api/auth/OAuth), Google's way back
// (the callback, with the code), and a check of the session it handed out
// (GET /api/auth/check).
struct SignIn {
    std::string code;
    int started = 0, finished = 0, checked = 0;  // the answers' statuses; 0: none
    std::string token;                           // the session cookie's value, if one came
    Clock::time_point began, ended;
    // The step that failed, with its status, and the answer's body.
    std::string failedStep, failedAnswer;

    bool ok() const { return started == 307 && (finished == 201 || finished == 200) && checked == 200; }
    std::string describe() const;
};

// One sign-in through port with the provider's code; the fake provider,
// with a student per code, makes the student "<code>@qel.edu" of it.
SignIn signInThrough(int port, const std::string& code);

// Sign-ins through port from several threads, one after the other on each,
// with codes "<prefix><n>", until stopped (at most 20,000 in all).
class Load {
public:
    Load(int port, int threads, std::string prefix);
    ~Load();
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    // Sign-ins finished so far, and those that succeeded after a moment.
    std::size_t finished() const;
    std::size_t succeededAfter(Clock::time_point t) const;
    // Waits until count sign-ins have finished, for at most limit.
    bool waitFor(std::size_t count, std::chrono::seconds limit) const;
    // Stops the threads; every sign-in, in the order they ended.
    std::vector<SignIn> stop();

private:
    const int port_;
    const std::string prefix_;
    mutable std::mutex mutex_;
    std::vector<SignIn> done_;  // guarded by mutex_
    std::atomic<int> next_{0};
    std::atomic<bool> running_{true};
    std::vector<std::jthread> threads_;
};

// What the sign-ins left in a database: the codes of those answered 201
// that have no row, and the tokens handed out that are not a live session.
std::vector<std::string> registeredWithoutRow(const pgtest::Server& db, const std::vector<SignIn>& signIns);
std::vector<std::string> sessionsNotLive(const pgtest::Server& db, const std::vector<SignIn>& signIns);

// "n sign-ins (k answered 201), m requests through nginx, f sign-ins
// failed, r requests retried ...", then a line for each way of failing.
std::string summary(const std::vector<SignIn>& signIns, const Nginx::Log& log);

}  // namespace cluster
