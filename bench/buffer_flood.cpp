// What large requests cost a server that bounds the bytes they may hold:
// opens CONNS connections to 127.0.0.1:PORT that each send a request of
// about 2 MiB (a header near its limit, a body at its limit) as fast as the
// server takes it, and prints the peak growth of the servers' memory (RSS
// of the given processes, summed), how the requests ended, and the latency
// of fresh small requests (a new connection each) meanwhile: one that fits
// a connection's own room and one, with a 6 KiB cookie, that asks the
// budget.
//
//     buffer_flood PORT CONNS PID...

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pid whose status file cannot be opened adds nothing to the sum, so a process that has exited
// lowers the figure instead of stopping the run.
long rssKiB(const std::vector<int>& pids) {
    long sum = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) sum += std::atol(line.c_str() + 6);
    }
    return sum;
}

// Nearest-rank percentile, on a copy because it sorts. With five values and p 0.5, ceil(2.5) - 1
// gives index 2, the third smallest; p 1.0 gives the largest. No values give NAN, which prints as
// nan.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::ranges::sort(v);
    auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

struct Sender {
    int fd = -1;
    std::size_t sent = 0;
    std::string answer;
    bool closed = false;
    // The end of the answer's head is enough, since only the status line is looked at later. A
    // connection closed without an answer is done too, or the loop would wait for it until the
    // deadline.
    bool done() const { return closed || answer.find("\r\n\r\n") != std::string::npos; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT CONNS PID...\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int conns = std::atoi(argv[2]);
    std::vector<int> pids;
    for (int i = 3; i < argc; ++i) pids.push_back(std::atoi(argv[i]));
    // Each sender keeps its descriptor until the end, so the soft limit is raised to the hard one
    // before dialling.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    // One copy serves all senders, each with its own offset in sent. The body's 1 << 20 bytes must
    // equal the Content-Length of 1048576; the padding adds 1,024,000 bytes of header.
    const std::string request =
        "POST /api/auth/OAuth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\nX-Pad: " +
        std::string(1000 * 1024, 'p') + "\r\n\r\n" + std::string(1 << 20, 'b');
    const std::string small = loopback::getRequest("/api/auth/profile");
    const std::string cookied =
        "GET /api/auth/profile HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: c=" + std::string(6000, 'c') + "\r\n\r\n";
    // Read before the first dial, so the growth includes what the connections themselves cost.
    const long before = rssKiB(pids);

    std::vector<Sender> senders(static_cast<std::size_t>(conns));
    for (Sender& s : senders) {
        s.fd = loopback::dial(port);
        if (s.fd < 0) {
            std::fprintf(stderr, "buffer_flood: connecting failed\n");
            return 1;
        }
    }
    std::atomic<bool> flooding = true;
    // Only the asker thread touches these three until it is joined, so they need no lock.
    std::vector<double> smallMs, cookiedMs;
    int freshFailed = 0;
    std::jthread asker([&] {
        for (bool withCookie = false; flooding; withCookie = !withCookie) {
            std::this_thread::sleep_for(50ms);
            auto start = Clock::now();
            int fd = loopback::dial(port);
            bool ok = fd >= 0 && loopback::sendAll(fd, withCookie ? cookied : small) && loopback::readAnswer(fd, 10s);
            if (fd >= 0) ::close(fd);
            // A request that was still under way when the flood ended is dropped, whether it
            // succeeded or failed, as it no longer measures the loaded server.
            if (!flooding) break;
            if (!ok)
                ++freshFailed;
            else
                (withCookie ? cookiedMs : smallMs)
                    .push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    });

    long most = before;
    auto started = Clock::now(), deadline = started + 300s, sampled = started;
    std::vector<pollfd> fds(senders.size());
    for (;;) {
        std::size_t left = 0;
        for (std::size_t i = 0; i < senders.size(); ++i) {
            Sender& s = senders[i];
            left += s.done() ? 0 : 1;
            // poll skips a negative descriptor and clears its revents, so finished senders stay in
            // place. POLLOUT is asked for only while bytes remain; otherwise a writable socket
            // would wake poll at once, again and again.
            fds[i] = {s.done() ? -1 : s.fd, static_cast<short>(POLLIN | (s.sent < request.size() ? POLLOUT : 0)), 0};
        }
        if (left == 0 || Clock::now() > deadline) break;
        ::poll(fds.data(), fds.size(), 50);
        if (Clock::now() - sampled >= 50ms) {
            most = std::max(most, rssKiB(pids));
            sampled = Clock::now();
        }
        for (std::size_t i = 0; i < senders.size(); ++i) {
            Sender& s = senders[i];
            // Reading comes before sending because the server may answer or close before it has
            // taken the whole request.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) s.answer.append(buf, static_cast<std::size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN)) s.closed = true;
            } else if (fds[i].revents & POLLOUT) {
                // At most 64 KiB per turn, so that the senders advance side by side. MSG_NOSIGNAL
                // keeps a closed peer from killing the tool with SIGPIPE.
                ssize_t n = ::send(s.fd, request.data() + s.sent, std::min<std::size_t>(65536, request.size() - s.sent),
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) s.sent += static_cast<std::size_t>(n);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Must precede the join, since the asker loops until it sees the flag cleared.
    flooding = false;
    asker.join();
    int shed = 0, served = 0, none = 0;
    for (Sender& s : senders) {
        // Tested first, because the general prefix below matches a 503 as well; served therefore
        // means any other status.
        if (s.answer.starts_with("HTTP/1.1 503 "))
            ++shed;
        else if (s.answer.starts_with("HTTP/1.1 "))
            ++served;
        else
            ++none;
        ::close(s.fd);
    }
    std::printf("%d requests of 2 MiB in %.1f s: %d answered 503, %d served, %d without an answer\n", conns, seconds,
                shed, served, none);
    std::printf("RSS %ld KiB before, at most %ld KiB meanwhile: +%.1f MiB\n", before, most,
                static_cast<double>(most - before) / 1024);
    std::printf(
        "fresh request meanwhile, ms: p50 %.2f, p99 %.2f, max %.2f (%zu); with a 6 KiB cookie: p50 %.2f, "
        "p99 %.2f, max %.2f (%zu); %d failed\n",
        percentile(smallMs, 0.5), percentile(smallMs, 0.99), percentile(smallMs, 1.0), smallMs.size(),
        percentile(cookiedMs, 0.5), percentile(cookiedMs, 0.99), percentile(cookiedMs, 1.0), cookiedMs.size(),
        freshFailed);
    // A 503 is an accepted outcome here; only missing answers and failed fresh requests make the
    // exit status 1.
    return none == 0 && freshFailed == 0 ? 0 : 1;
}
