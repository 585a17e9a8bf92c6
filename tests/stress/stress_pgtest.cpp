// Load held and memory kept: a flood of a million mixed requests, slow and
// idle connections by the thousand, and answers of many megabytes from the
// provider. Run against the release build by scripts/stress; each case is
// bounded in count and time, and prints its figures.

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/service.hpp"
#include "support/signin.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawConnection;
using testsupport::ServerProcess;

// Cuts to whole milliseconds, so a shorter span gives 0; the rate printed by the flood guards its
// division against that.
long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
double msf(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// GoogleTest builds a new fixture for each test, so each one measures a service process of its
// own. The members are destroyed in reverse order: the service goes first, then the provider and
// the database it uses.
class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in here leaves SetUp at once, before service is used, and GoogleTest
        // then skips the test body.
        ASSERT_NO_FATAL_FAILURE(testsupport::startService(db, google, service));
        port = service->port();
    }
    long rss() const { return testsupport::residentKiB(service->pid()); }

    std::unique_ptr<pgtest::Database> db;
    std::unique_ptr<fakes::FakeProvider> google;
    std::unique_ptr<ServerProcess> service;
    int port = 0;
};

struct Kind {
    const char* name;
    std::string request;  // empty: a sign-in callback of a new student
    int status;
};

// The flood picks from this by index modulo its size, so listing the profile request twice gives
// it two of every six picks. The list is built once, on first use, and the client threads only
// read it.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"profile", "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"sign-in start", "POST /api/auth/OAuth HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 307},
        {"404", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"405", "GET /api/auth/OAuth HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"301", "GET /api//auth/profile HTTP/1.1\r\nHost: x\r\n\r\n", 301},
        {"profile", "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    };
    return all;
}

// Sends count requests from one client: pipelined batches on a keep-alive
// connection, every 500th a callback of a new student, every 1000th a
// malformed request on a connection of its own. Gives the wrong answers.
struct FloodResult {
    long sent = 0, wrong = 0, callbacks = 0, malformed = 0;
    std::string firstWrong;
};

// HTTP/1.1 answers pipelined requests in the order they were sent, so expected holds the statuses
// in that order and the n-th answer read is held against the n-th entry. A batch is read to its
// end before the next is sent, which keeps at most 64 requests open on the connection.
FloodResult flood(int port, int client, long count) {
    FloodResult out;
    constexpr int kBatch = 64;
    auto conn = std::make_unique<RawConnection>(port);
    std::vector<int> expected;
    std::string batch;
    long i = 0;
    while (i < count) {
        batch.clear();
        expected.clear();
        for (int b = 0; b < kBatch && i < count; ++b, ++i) {
            // Sent and answered right away on its own connection, so it stays out of batch and
            // expected and cannot upset the order of the pipelined answers. In 250,000 requests
            // this takes 250 places, and the callbacks below take 500.
            if (i % 1000 == 999) {
                auto r = testsupport::request(port, "NOT HTTP AT ALL\r\n\r\n");
                ++out.malformed;
                if (!r || r->status != 400) ++out.wrong;
                continue;
            }
            if (i % 500 == 7) {
                // Client number and index together make each code unique, so each callback stands
                // for a new student and should add a row.
                batch += testsupport::callbackRequest("f" + std::to_string(client) + "x" + std::to_string(i));
                expected.push_back(201);
                ++out.callbacks;
                continue;
            }
            const Kind& k = kinds()[static_cast<std::size_t>(i) % kinds().size()];
            batch += k.request;
            expected.push_back(k.status);
        }
        // A batch that could not be sent counts as wrong as a whole and is not repeated: i has
        // already moved past it, so the loop still ends.
        if (!conn->send(batch)) {
            out.wrong += static_cast<long>(expected.size());
            conn = std::make_unique<RawConnection>(port);
            continue;
        }
        for (int status : expected) {
            auto r = conn->read(false, 30s);
            if (!r || r->status != status) {
                ++out.wrong;
                if (out.firstWrong.empty())
                    out.firstWrong = r ? r->statusLine + " " + r->body.substr(0, 200) : "no answer";
            }
        }
        out.sent += static_cast<long>(expected.size());
    }
    // Malformed requests were never in expected, so they are added here.
    out.sent += out.malformed;
    return out;
}

// The warm-up lets the service make the allocations it makes only once, so that growth during the
// main flood points to memory kept per request.
TEST_F(Stress, AMillionMixedRequestsAndNoLeak) {
    constexpr int kClients = 4;
    constexpr long kWarmUp = 40'000, kFlood = 1'000'000;
    auto run = [&](long total, int base) {
        std::vector<FloodResult> results(kClients);
        {
            // The inner scope ends by joining the threads, so the results are complete before they
            // are summed. Each thread writes only its own element, which needs no lock; c is
            // captured by copy because the loop goes on changing it.
            std::vector<std::jthread> clients;
            for (int c = 0; c < kClients; ++c)
                clients.emplace_back([&, c] { results[c] = flood(port, base + c, total / kClients); });
        }
        FloodResult sum;
        for (auto& r : results) {
            sum.sent += r.sent;
            sum.wrong += r.wrong;
            sum.callbacks += r.callbacks;
            sum.malformed += r.malformed;
            if (sum.firstWrong.empty()) sum.firstWrong = r.firstWrong;
        }
        return sum;
    };
    FloodResult warm = run(kWarmUp, 0);
    ASSERT_EQ(warm.wrong, 0) << warm.firstWrong;
    // Gives the service time to finish what outlasts the last answer before its memory is read.
    std::this_thread::sleep_for(1s);
    const long before = rss();

    auto start = Clock::now();
    // Base 100 numbers these clients 100 to 103, so their codes do not repeat those of warm-up
    // clients 0 to 3.
    FloodResult r = run(kFlood, 100);
    auto took = Clock::now() - start;
    std::this_thread::sleep_for(1s);
    const long after = rss();

    EXPECT_EQ(r.wrong, 0) << r.firstWrong;
    // Both runs count: the warm-up makes 4 times 20 callbacks and the flood 4 times 500, so 2080
    // rows are expected. A lost or doubled sign-in changes the number.
    EXPECT_EQ(db->queryValue("SELECT count(*) FROM students"), std::to_string(warm.callbacks + r.callbacks));
    EXPECT_LT(after - before, 8 * 1024) << "resident KiB before " << before << ", after " << after;
    testsupport::figure("flood: " + std::to_string(r.sent) + " mixed requests in " + std::to_string(ms(took)) +
                        " ms (" + std::to_string(r.sent * 1000 / std::max(1L, ms(took))) + "/s) from " +
                        std::to_string(kClients) + " clients, " + std::to_string(r.wrong) + " wrong answers, " +
                        std::to_string(r.callbacks) + " sign-ins each with its row, " + std::to_string(r.malformed) +
                        " malformed refused");
    testsupport::figure("flood: server resident memory " + std::to_string(before / 1024) + " MiB before, " +
                        std::to_string(after / 1024) + " MiB after (" + std::to_string((after - before)) +
                        " KiB more)");
}

TEST_F(Stress, SlowAndIdleConnectionsDoNotSlowAFreshOne) {
    constexpr int kIdle = 10'000, kTrickling = 1'000, kProbes = 500;
    const long base = rss();
    std::vector<std::unique_ptr<RawConnection>> idle;
    idle.reserve(kIdle);
    // Each connection first gets one full answer, so what stays open is a keep-alive connection
    // that has been served, not merely an accepted one.
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(idle.back()->send("GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = idle.back()->read();
        ASSERT_TRUE(r) << "idle connection " << i;
        ASSERT_EQ(r->status, 200);
    }
    const long withIdle = rss();

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kTrickling; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        // The header section is left open, so the request is not complete yet. The socket then
        // becomes non-blocking, so one full send buffer cannot hold up the trickler for all the
        // others.
        ASSERT_TRUE(slow.back()->send("GET /api/auth/profile HTTP/1.1\r\nHost: x\r\nX-Slow: "));
        ::fcntl(slow.back()->fd(), F_SETFL, O_NONBLOCK);
    }
    std::atomic<bool> trickling{true};
    std::atomic<long> bytes{0};
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a signal that
    // would end the test program. The thread is declared after slow, trickling and bytes, so it is
    // joined before they are destroyed even when an ASSERT below returns early; the limit on
    // rounds ends it then.
    std::jthread trickler([&] {
        for (int round = 0; trickling && round < 600; ++round) {  // at most a minute
            for (auto& c : slow)
                if (::send(c->fd(), "a", 1, MSG_NOSIGNAL) == 1) ++bytes;
            std::this_thread::sleep_for(100ms);
        }
    });

    std::vector<double> latencies;
    for (int i = 0; i < kProbes; ++i) {
        auto start = Clock::now();
        auto r = testsupport::profile(port, 5s);
        latencies.push_back(msf(Clock::now() - start));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        std::this_thread::sleep_for(10ms);  // spread over the trickle
    }
    trickling = false;
    // Joined before the slow connections are used again, since the trickler writes to the same
    // sockets.
    trickler.join();
    std::ranges::sort(latencies);
    // With 500 sorted probes these are the elements at 250 and 495, so four values lie above p99.
    const double p50 = latencies[latencies.size() / 2], p99 = latencies[latencies.size() * 99 / 100];
    const double worst = latencies.back();

    // The slow ones are still served once their headers end, and so are
    // the idle ones.
    int slowServed = 0, idleServed = 0;
    for (auto& c : slow) {
        ::fcntl(c->fd(), F_SETFL, 0);
        // The first line break ends the X-Slow value and the second ends the headers, which
        // completes the request.
        if (c->send("\r\n\r\n"))
            if (auto r = c->read(false, 10s); r && r->status == 200) ++slowServed;
    }
    // Tries one idle connection in a hundred, 100 in all.
    for (int i = 0; i < kIdle; i += 100) {
        if (idle[i]->send("GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n\r\n"))
            if (auto r = idle[i]->read(false, 10s); r && r->status == 200) ++idleServed;
    }
    EXPECT_EQ(slowServed, kTrickling);
    EXPECT_EQ(idleServed, kIdle / 100);
    EXPECT_LT(p99, 20.0) << "p50 " << p50 << " ms";
    testsupport::figure(
        "slow and idle: " + std::to_string(kIdle) + " idle keep-alive and " + std::to_string(kTrickling) +
        " trickling connections (" + std::to_string(bytes.load()) + " header bytes trickled); " +
        std::to_string(kProbes) + " profile requests on fresh connections: p50 " + std::to_string(p50).substr(0, 5) +
        " ms, p99 " + std::to_string(p99).substr(0, 5) + " ms, worst " + std::to_string(worst).substr(0, 5) + " ms");
    testsupport::figure("slow and idle: server resident memory " + std::to_string(base / 1024) + " MiB alone, " +
                        std::to_string(withIdle / 1024) + " MiB with " + std::to_string(kIdle) + " idle connections (" +
                        std::to_string((withIdle - base) * 1024 / kIdle) + " bytes each)");
}

TEST_F(Stress, HugeUserInfoAnswersGiveTheirMemoryBack) {
    constexpr int kHuge = 20;
    // A normal sign-in first, so that what the service sets up for its first one is already in the
    // figure taken before.
    ASSERT_EQ(testsupport::signIn(port, "warm")->status, 201);
    std::this_thread::sleep_for(500ms);
    const long before = rss();
    long peak = before;
    google->set(fakes::Fault::HugeUserInfo);
    for (int i = 0; i < kHuge; ++i) {
        auto r = testsupport::signIn(port, "huge" + std::to_string(i), 60s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        peak = std::max(peak, rss());
    }
    google->set(fakes::Fault::None);
    // With the fault cleared, a sign-in must work again, so the refused answers have left the
    // service usable.
    ASSERT_EQ(testsupport::signIn(port, "after")->status, 201);
    std::this_thread::sleep_for(1s);
    const long after = rss();
    // The limit of 8 MiB is a quarter of one huge answer, so holding on to even one whole body
    // would fail here.
    EXPECT_LT(after - before, 8 * 1024) << "resident KiB before " << before << ", after " << after;
    testsupport::figure("huge user-info: " + std::to_string(kHuge) + " answers of 32 MiB refused; resident memory " +
                        std::to_string(before / 1024) + " MiB before, " + std::to_string(after / 1024) + " MiB after");
}

}  // namespace
