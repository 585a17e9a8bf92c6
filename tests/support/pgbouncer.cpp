/*
 * Runs a real PgBouncer in front of a test server, configured from the documented example. The
 * constructor writes the auth file and the filled-in configuration, hands the folder to postgres
 * when run as root, and then calls start. PgBouncer runs as a daemon and is not a child that could
 * be waited for: start polls its port until a connection succeeds, and stop takes the pid from its
 * pid file and polls until that process has ended. The port is chosen once, so stop and start can
 * alternate under the same server().
 */
#include "support/pgbouncer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/system.hpp"

namespace pgtest {

namespace {

using namespace std::chrono_literals;
using testsupport::env;
using testsupport::shell;
using testsupport::shellQuote;

// Tries one connection and drops it at once. A failed socket call counts as not accepting, and the
// descriptor is closed either way.
bool accepts(const std::string& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the marker
    // itself is not replaced again. The marker must not be empty: it would be found at every
    // position.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

// A value of the auth file: in double quotes, each one inside doubled.
std::string authValue(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Whether the process has ended; a daemon's parent may not reap it at
// once, which leaves it a zombie for a while.
bool gone(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line looks like "812 (pgbouncer) Z 1": the name may itself hold spaces or brackets, so
    // the state letter is found two places after the last ')'. An empty line, when the process
    // ended in between, gives false, and the next poll settles it.
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

PgBouncer::PgBouncer(const Server& backend, int poolSize)
    : dir_(env("TEST_WORK_DIR") + "/" + uniqueName("pgbouncer")), server_(backend) {
    shell("mkdir -p " + shellQuote(dir_));
    server_.host = "127.0.0.1";
    server_.port = std::to_string(testsupport::freePort());
    {
        // Closed at the end of the block, so the file is complete before PgBouncer reads it.
        std::ofstream auth(dir_ + "/userlist.txt");
        auth << authValue(backend.user) << " " << authValue(backend.password) << "\n";
    }
    std::ifstream in(std::string(SOURCE_DIR) + "/docs/examples/pgbouncer.ini");
    std::stringstream ini;
    ini << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read docs/examples/pgbouncer.ini");
    std::string text = ini.str();
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@DB_HOST@", backend.host},
                                   {"@DB_PORT@", backend.port},
                                   {"@LISTEN_ADDR@", server_.host},
                                   {"@LISTEN_PORT@", server_.port},
                                   {"@AUTH_FILE@", dir_ + "/userlist.txt"},
                                   {"@POOL_SIZE@", std::to_string(poolSize)},
                                   {"@DIR@", dir_}}) {
        replaceAll(text, from, to);
    }
    std::ofstream(dir_ + "/pgbouncer.ini") << text;
    // Modes and owner are set after all files are written, so that postgres owns every one of them
    // and can enter the folder that is closed to others.
    shell("chmod 700 " + shellQuote(dir_) + " && chmod 600 " + shellQuote(dir_ + "/userlist.txt"));
    if (geteuid() == 0) shell("chown -R postgres:postgres " + shellQuote(dir_));
    start();
}

PgBouncer::~PgBouncer() {
    try {
        stop();
        shell("rm -rf " + shellQuote(dir_));
    } catch (const std::exception&) {
        // Left under TEST_WORK_DIR, which scripts/test removes.
    }
}

// Returns 0 when the pid file is missing or holds no number.
pid_t PgBouncer::pid() const {
    std::ifstream file(dir_ + "/pgbouncer.pid");
    pid_t pid = 0;
    file >> pid;
    return pid;
}

void PgBouncer::start() {
    std::string run = "pgbouncer -d -q " + shellQuote(dir_ + "/pgbouncer.ini");
    shell(geteuid() == 0 ? "runuser -u postgres -- " + run : run);
    // The command returns when the daemon is launched, which may be before it listens.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !accepts(server_.port);) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pgbouncer does not accept");
        std::this_thread::sleep_for(20ms);
    }
}

void PgBouncer::stop() {
    pid_t running = pid();
    // A pid of 0 must not reach kill, where it would mean the whole process group of the tests. No
    // process to signal counts as stopped.
    if (running <= 0 || ::kill(running, SIGTERM) != 0) return;
    // Waiting for the real end leaves the port free for a following start.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !gone(running);) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pgbouncer does not stop");
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace pgtest
