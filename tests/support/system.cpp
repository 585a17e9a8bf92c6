#include "support/system.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr int kLowestPort = 10000;

}  // namespace

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') {
        throw std::runtime_error(std::string(name) + " is not set: run the database tests through scripts/test");
    }
    return v;
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

int freePort() {
    // Below the range the kernel takes the local ports of outgoing
    // connections and of binds to port 0 from: a port from there may be
    // taken by any connection on the machine before the process it is for
    // binds it, and that bind then fails, or finds another listener.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    if (low <= kLowestPort + 1000) low = 32768;
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(kLowestPort, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port(pick)));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return ntohs(addr.sin_port);
    }
    throw std::runtime_error("no free port");
}

}  // namespace testsupport
