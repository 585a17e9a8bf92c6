// The server binary against requests that would hold more memory than it
// allows them, and against clients that go on sending after an error
// answer: many large requests at once wait for room and the largest get
// 503 while the server's memory stays bounded and a fresh request is
// answered; a client still sending reads the answer it got.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "support/process.hpp"
#include "support/system.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawConnection;
using testsupport::ServerProcess;

// The server's settings: no database, and a sanitizer that gives freed
// memory back soon, so that the server's resident memory follows what it
// holds.
std::map<std::string, std::string> settings(std::map<std::string, std::string> env) {
    env.emplace("DB_HOST", "127.0.0.1");
    env.emplace("DB_PORT", std::to_string(testsupport::freePort()));
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace("ASAN_OPTIONS",
                std::string(asan ? asan : "") + ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
    return env;
}

// A sample's value in a metrics page; -1 when it is not there.
long long metric(int port, const std::string& name) {
    auto page = testsupport::request(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!page) return -1;
    auto at = page->body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoll(page->body.c_str() + at + name.size() + 2);
}

// One client sending a request of its own, as fast as the server takes it,
// and keeping what comes back; it stops sending once an answer has come.
struct Sender {
    explicit Sender(int port) : c(port) {}
    RawConnection c;
    std::size_t sent = 0;
    std::string answer;
    bool closed = false;
    int status() const { return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0; }
    bool answered() const { return answer.find("\r\n\r\n") != std::string::npos; }
};

// Drives every sender until each has its answer or the peer closed,
// within limit; calls sample now and then meanwhile.
void drive(std::vector<std::unique_ptr<Sender>>& senders, const std::string& request, std::chrono::seconds limit,
           const std::function<void()>& sample) {
    const auto deadline = Clock::now() + limit;
    auto sampled = Clock::now();
    std::vector<pollfd> fds(senders.size());
    for (;;) {
        std::size_t waiting = 0;
        for (std::size_t i = 0; i < senders.size(); ++i) {
            Sender& s = *senders[i];
            const bool done = s.answered() || s.closed;
            waiting += done ? 0 : 1;
            fds[i] = {done ? -1 : s.c.fd(), static_cast<short>(POLLIN | (s.sent < request.size() ? POLLOUT : 0)), 0};
        }
        if (waiting == 0 || Clock::now() > deadline) return;
        ::poll(fds.data(), fds.size(), 100);
        if (Clock::now() - sampled > 100ms) {
            sample();
            sampled = Clock::now();
        }
        for (std::size_t i = 0; i < senders.size(); ++i) {
            Sender& s = *senders[i];
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::array<char, 4096> buf;
                ssize_t n = ::recv(s.c.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) s.answer.append(buf.data(), static_cast<std::size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN)) s.closed = true;
            } else if (fds[i].revents & POLLOUT) {
                ssize_t n = ::send(s.c.fd(), request.data() + s.sent,
                                   std::min<std::size_t>(65536, request.size() - s.sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) s.sent += static_cast<std::size_t>(n);
            }
        }
    }
}

TEST(BufferBudget, LargeRequestsWaitTheLargestGet503AndMemoryAndFreshRequestsDoNotSuffer) {
    constexpr long kBudgetMiB = 16;
    constexpr int kSenders = 64;
    const int metricsPort = testsupport::freePort();
    ServerProcess s(settings({{"HTTP_BUFFER_BUDGET", std::to_string(kBudgetMiB)},
                              {"HTTP_READ_TIMEOUT", "30"},
                              {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}));
    // About 2 MiB each: a header near its limit, and a body at its limit;
    // some 200 MiB held at once, read as they come.
    const std::string request = "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\nX-Pad: " +
                                std::string(1000 * 1024, 'p') + "\r\n\r\n" + std::string(1 << 20, 'b');
    // A small request that does not fit a connection's own room, so it
    // asks the budget too.
    const std::string fresh = "GET /healthz HTTP/1.1\r\nHost: x\r\nCookie: c=" + std::string(6000, 'c') + "\r\n\r\n";
    ASSERT_TRUE(testsupport::request(s.port(), fresh));
    const long before = testsupport::residentKiB(s.pid());

    std::vector<std::unique_ptr<Sender>> senders;
    senders.reserve(kSenders);
    for (int i = 0; i < kSenders; ++i) senders.push_back(std::make_unique<Sender>(s.port()));
    long most = before;
    long long heldMost = 0;
    std::atomic<bool> flooding = true;
    std::vector<double> freshMs;
    std::jthread asker([&] {
        while (flooding) {
            std::this_thread::sleep_for(200ms);
            auto start = Clock::now();
            auto r = testsupport::request(s.port(), fresh);
            if (!flooding) break;
            freshMs.push_back(
                r && r->status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1);
        }
    });
    drive(senders, request, 90s, [&] {
        most = std::max(most, testsupport::residentKiB(s.pid()));
        heldMost = std::max(heldMost, metric(metricsPort, "signin_http_request_buffer_bytes"));
    });
    flooding = false;
    asker.join();

    int shed = 0, served = 0;
    for (const auto& sender : senders) {
        ASSERT_TRUE(sender->answered()) << "no answer after " << sender->sent << " bytes: " << sender->answer;
        if (sender->status() == 503) {
            ++shed;
            EXPECT_NE(sender->answer.find("\r\nConnection: close\r\n"), std::string::npos) << sender->answer;
            EXPECT_TRUE(sender->answer.ends_with("\r\n\r\n503 Service Unavailable")) << sender->answer;
        } else {
            ++served;
            EXPECT_EQ(sender->sent, request.size()) << "answered before the request was whole: " << sender->answer;
        }
    }
    const long grown = most - before;
    std::cout << shed << " of " << kSenders << " answered 503, " << served << " served; RSS " << before
              << " KiB, at most " << most << " KiB; budget held at most " << heldMost << " bytes; fresh requests (ms):";
    for (double ms : freshMs) std::cout << ' ' << ms;
    std::cout << '\n';
    EXPECT_GT(shed, 0);
    EXPECT_GT(served, 0);
    EXPECT_LE(heldMost, kBudgetMiB << 20);
    // The budget, what each connection holds outside it, and a sanitizer's
    // shadow and red zones; without the budget it grows by some 200 MiB.
    EXPECT_LT(grown, (kBudgetMiB + 32) * 1024) << "RSS from " << before << " KiB to " << most << " KiB";
    ASSERT_FALSE(freshMs.empty());
    // Each within the client's 10 s, far below the read time-out that a
    // request left waiting for room would run into.
    for (double ms : freshMs) EXPECT_GE(ms, 0) << "a fresh request failed";
    EXPECT_NE(s.err().find("Warning: out of request buffer room ("), std::string::npos) << s.err();
    EXPECT_EQ(metric(metricsPort, "signin_http_shed_connections_total"), shed);

    // Every byte held is given back.
    senders.clear();
    long long held = -1;
    for (int i = 0; i < 100 && held != 0; ++i, std::this_thread::sleep_for(100ms))
        held = metric(metricsPort, "signin_http_request_buffer_bytes");
    EXPECT_EQ(held, 0);
}

// Sends total bytes of filler whether or not an answer has come, as a
// client does that writes its whole request before it reads; bounded in
// time. The bytes sent.
std::size_t sendBlindly(RawConnection& c, std::size_t total) {
    const std::string piece(16 * 1024, 'a');
    std::size_t sent = 0;
    for (auto deadline = Clock::now() + 20s; sent < total && Clock::now() < deadline;) {
        pollfd p{c.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::send(c.fd(), piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// What Node's http client makes of a request whose head and the given
// count of filler bytes it writes: "STATUS BODY" of the answer, or the
// error that ended the request.
std::string nodeClient(int port, const std::string& head, std::size_t filler) {
    const std::string script = R"(
const net = require('net'), http = require('http');
const [port, filler] = [Number(process.argv[1]), Number(process.argv[2])];
const head = process.argv[3];
const [line, ...fields] = head.split('\r\n').filter((l) => l);
const [method, path] = line.split(' ');
const headers = Object.fromEntries(fields.map((f) => [f.slice(0, f.indexOf(':')), f.slice(f.indexOf(':') + 1).trim()]));
const body = head.slice(head.indexOf('\r\n\r\n') + 4);
const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
  let text = '';
  res.setEncoding('latin1');
  res.on('data', (d) => (text += d));
  res.on('end', () => console.log(res.statusCode + ' ' + text));
});
req.on('error', (e) => console.log('error ' + e.code));
// The body goes out as given: Node would frame it as chunks itself.
req.flushHeaders();
req.chunkedEncoding = false;
req.write(body, 'latin1');
let left = filler;
const piece = Buffer.alloc(16384, 'a');
(function more() {
  while (left > 0) {
    left -= piece.length;
    if (!req.write(piece)) return req.once('drain', more);
  }
  req.end();
})();
setTimeout(() => { console.log('timeout'); process.exit(); }, 20000).unref();
)";
    const std::string command = "timeout 30 node -e " + testsupport::shellQuote(script) + " " + std::to_string(port) +
                                " " + std::to_string(filler) + " " + testsupport::shellQuote(head);
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buf;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A client that goes on writing after the server's error answer (its body
// is too large, or a line of it never ends) reads that answer, instead of
// failing on a reset connection: the server reads and drops what comes
// meanwhile. Node's client gives up its request at the first failed write.
TEST(LingeringClose, AClientStillSendingReadsTheErrorAnswer) {
    const std::string chunked = "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        std::string why;
        std::string head;  // then filler
        int status;
        std::string body;
    };
    const Row table[] = {
        {"a body past its limit", "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n", 413,
         "413 Request Entity Too Large"},
        {"a chunk-size line that never ends", chunked + "1;", 400, "400 Bad Request"},
    };
    // Past what the server's socket buffers take at once, within what it
    // drops.
    constexpr std::size_t kFiller = 768 * 1024;
    ServerProcess s(settings({}));
    for (const Row& row : table) {
        SCOPED_TRACE(row.why);
        {
            // Goes on sending once the answer is there, unread.
            RawConnection c(s.port());
            ASSERT_TRUE(c.send(row.head + std::string(8192, 'a')));
            pollfd p{c.fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer";
            EXPECT_EQ(sendBlindly(c, kFiller), kFiller) << "the server closed before the client was done";
            auto r = c.read(false, 10s);
            ASSERT_TRUE(r) << "no answer";
            EXPECT_EQ(r->status, row.status);
            EXPECT_EQ(r->body, row.body);
            EXPECT_EQ(r->header("Connection"), "close");
            EXPECT_TRUE(c.closedByPeer());
        }
        EXPECT_EQ(nodeClient(s.port(), row.head, kFiller), std::to_string(row.status) + " " + row.body);
    }
}

}  // namespace
