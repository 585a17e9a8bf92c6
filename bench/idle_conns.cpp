// What idle keep-alive connections cost a server: opens CONNS connections
// to 127.0.0.1:PORT, each after one complete request, holds them for HOLD
// seconds, and prints the growth of the servers' memory (RSS and PSS of
// the given processes, summed) per connection, and the latency of fresh
// requests (a new connection each) before and during the hold.
//
//     idle_conns [--collect] PORT CONNS HOLD_SECONDS PATH PID...
//
// With --collect, for a server with a garbage collector that collects on
// SIGUSR2: each reading of memory follows a SIGUSR2 to the processes and a
// second's wait, and the fresh requests before the connections go on for
// as long as the hold, not two seconds. Such a server goes on handing back
// the memory of an earlier load for a while; so the first reading, like
// the last, comes after HOLD_SECONDS of fresh requests and a collection,
// and the connections no longer look free or less than free.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Memory {
    long rssKiB = 0;
    long pssKiB = 0;
};

Memory memoryOf(const std::vector<int>& pids) {
    Memory m;
    for (int pid : pids) {
        // "Rss:   1234 kB" lines after a heading line of the address range.
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("Rss:")) m.rssKiB += std::atol(line.c_str() + 4);
            if (line.starts_with("Pss:")) m.pssKiB += std::atol(line.c_str() + 4);
        }
    }
    return m;
}

Memory settledMemoryOf(const std::vector<int>& pids, bool collect) {
    if (collect) {
        for (int pid : pids) ::kill(pid, SIGUSR2);
        std::this_thread::sleep_for(1s);
    }
    return memoryOf(pids);
}

// Milliseconds of one request on a fresh connection; negative on failure.
double freshRequest(std::uint16_t port, const std::string& request) {
    auto start = Clock::now();
    int fd = loopback::dial(port);
    if (fd < 0) return -1;
    bool ok = loopback::sendAll(fd, request) && loopback::readAnswer(fd, 5s);
    ::close(fd);
    if (!ok) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fresh requests every 20 ms for the given time.
std::vector<double> probe(std::uint16_t port, const std::string& request, std::chrono::milliseconds span,
                          int& failures) {
    std::vector<double> ms;
    auto end = Clock::now() + span;
    while (Clock::now() < end) {
        double t = freshRequest(port, request);
        if (t < 0)
            ++failures;
        else
            ms.push_back(t);
        std::this_thread::sleep_for(20ms);
    }
    return ms;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::ranges::sort(v);
    auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const bool collect = argc > 1 && std::string_view(argv[1]) == "--collect";
    if (collect) {
        --argc;
        ++argv;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s [--collect] PORT CONNS HOLD_SECONDS PATH PID...\n", argv[0]);
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    int conns = std::atoi(argv[2]);
    auto hold = std::chrono::seconds(std::atoi(argv[3]));
    std::string request = loopback::getRequest(argv[4]);
    std::vector<int> pids;
    for (int i = 5; i < argc; ++i) pids.push_back(std::atoi(argv[i]));

    int failures = 0;
    auto before = probe(port, request, collect ? std::chrono::milliseconds(hold) : 2s, failures);
    Memory m0 = settledMemoryOf(pids, collect);

    std::vector<int> held;
    held.reserve(static_cast<std::size_t>(conns));
    int refused = 0;
    auto openDeadline = Clock::now() + 60s;
    for (int i = 0; i < conns && Clock::now() < openDeadline; ++i) {
        int fd = loopback::dial(port);
        if (fd < 0 || !loopback::sendAll(fd, request) || !loopback::readAnswer(fd, 5s)) {
            if (fd >= 0) ::close(fd);
            ++refused;
            continue;
        }
        held.push_back(fd);
    }
    Memory m1 = settledMemoryOf(pids, collect);
    auto during = probe(port, request, hold, failures);
    Memory m2 = settledMemoryOf(pids, collect);
    // Every held connection must still be open: a server that dropped
    // idle ones would look cheaper than it is.
    int dropped = 0;
    for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) ++dropped;
        ::close(fd);
    }

    auto n = static_cast<double>(std::max<std::size_t>(held.size(), 1));
    auto perConn = [&](long from, long to) { return static_cast<double>(to - from) / n; };
    std::printf("connections held: %zu (failed to open %d, closed by the server during the hold %d)\n", held.size(),
                refused, dropped);
    std::printf("memory per connection: RSS %.2f KiB, PSS %.2f KiB (after opening: RSS %.2f, PSS %.2f)%s\n",
                perConn(m0.rssKiB, m2.rssKiB), perConn(m0.pssKiB, m2.pssKiB), perConn(m0.rssKiB, m1.rssKiB),
                perConn(m0.pssKiB, m1.pssKiB), collect ? ", each reading after a collection" : "");
    std::printf("fresh request without hold: p50 %.3f ms, p99 %.3f ms (%zu requests)\n", percentile(before, 0.5),
                percentile(before, 0.99), before.size());
    std::printf("fresh request during hold: p50 %.3f ms, p99 %.3f ms (%zu requests, %d failed)\n",
                percentile(during, 0.5), percentile(during, 0.99), during.size(), failures);
    return held.size() == static_cast<std::size_t>(conns) && dropped == 0 && failures == 0 ? 0 : 1;
}
