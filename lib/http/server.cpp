#include "http/server.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <future>

#include "http/connection.hpp"
#include "http/deadline_lists.hpp"
#include "http/listen_address.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long a shutdown waits for the first request of a new connection:
// its client has usually sent it already.
constexpr auto kFirstRequestWait = std::chrono::seconds(2);

// Out of connections: idle ones closed on each loop per round, the pause
// before accepting again, and how often that is told.
constexpr std::size_t kCloseForRoom = 16;
constexpr auto kRoomPause = std::chrono::milliseconds(10);
constexpr auto kRoomWarningEvery = std::chrono::seconds(10);

// How long the listener waits, once it refuses new handshakes, for those
// under way to complete before it takes in the last of them.
constexpr auto kHandshakesUnderWay = std::chrono::milliseconds(50);

}  // namespace

struct Server {
    Server(std::vector<asio::io_context*> l, tcp::acceptor a, const Options& o)
        : loops(std::move(l)), acceptor(std::move(a)), options(o), budget(o.bufferBudget), allClosed(*loops.front()) {
        WaitLimits limits{ticksOf(o.idleTimeout), ticksOf(o.readTimeout), ticksOf(o.writeTimeout)};
        for (asio::io_context* io : loops) conns.push_back(std::make_unique<DeadlineLists>(*io, limits, budget));
    }
    std::vector<asio::io_context*> loops;  // the first runs the listener
    tcp::acceptor acceptor;
    const Options options;
    Budget budget;
    std::vector<std::unique_ptr<DeadlineLists>> conns;  // of each loop, touched on it only
    std::atomic<std::size_t> open{0};                   // connections, over all loops
    std::atomic<std::size_t> idleClosed{0};             // for room, in the last round
    std::size_t nextLoop = 0;                           // of the next connection; touched by the listener only
    std::chrono::steady_clock::time_point roomWarned;   // the listener's last warning
    Serving serving;  // set by Serve on the listener's loop, before the first connection
    // Once set, the connection that leaves none open wakes the shutdown
    // from its wait on allClosed, which is the first loop's.
    std::atomic<bool> stopping{false};
    asio::steady_timer allClosed;
};

namespace {

using Socket = Conn::Socket;

// The sweep of a loop's connections runs while it has any.
void sweepLater(std::shared_ptr<Server> server, DeadlineLists& loop) {
    loop.timer.expires_after(kTick);
    loop.timer.async_wait([server = std::move(server), &loop](boost::system::error_code ec) mutable {
        if (ec) return;
        loop.sweeping = loop.sweep();
        if (loop.sweeping) sweepLater(std::move(server), loop);
    });
}

// The connection that leaves none open wakes a shutdown from its wait.
void connectionClosed(const std::shared_ptr<Server>& server) {
    if (server->open.fetch_sub(1) == 1 && server->stopping)
        asio::post(*server->loops.front(), [server] { server->allClosed.cancel(); });
}

// Its connections hold the server until they close.
void startConnection(const std::shared_ptr<Server>& server, DeadlineLists& loop, Socket socket) {
    server->open.fetch_add(1);
    asio::post(loop.io, [server, &loop, socket = std::move(socket)]() mutable {
        if (!loop.sweeping) {
            loop.sweeping = true;
            sweepLater(server, loop);
        }
        serveConnection(std::shared_ptr<const Serving>(server, &server->serving), loop, std::move(socket));
    });
}

// Connections are dealt to the loops in turn.
DeadlineLists& nextLoop(Server& server) {
    return *server.conns[server.nextLoop++ % server.conns.size()];
}

// Out of connections: the longest-idle ones of every loop are closed, and
// accepting pauses while their connections end. A round after one that found
// none idle closes those that have been sending their header the longest
// too (with none of either, it waits while requests in flight finish).
// Told on standard error now and then.
net::Task<void> makeRoom(std::shared_ptr<Server> server, asio::steady_timer& pause, std::string why, bool again) {
    auto now = std::chrono::steady_clock::now();
    if (server->roomWarned == std::chrono::steady_clock::time_point{} ||
        now - server->roomWarned >= kRoomWarningEvery) {
        server->roomWarned = now;
        std::string line =
            "Warning: out of connections (" + why + "): closing the longest-idle keep-alive connections to make room\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // A connection whose first request is still on its way gets the rest
    // of the tick it came in.
    const bool headersToo = again && server->idleClosed.load() == 0;
    server->idleClosed = 0;
    for (auto& loop : server->conns)
        asio::post(loop->io, [server, &loop = *loop, headersToo] {
            std::size_t closed = loop.closeIdle(kCloseForRoom, 1);
            server->idleClosed += closed;
            if (headersToo && closed < kCloseForRoom) loop.closeHeaders(kCloseForRoom - closed, 1);
        });
    pause.expires_after(kRoomPause);
    co_await pause.async_wait(net::use);
}

net::Task<void> acceptLoop(std::shared_ptr<Server> server) {
    auto delay = std::chrono::milliseconds(5);
    asio::steady_timer pause(*server->loops.front());
    // Rounds in a row that found no room.
    for (std::size_t full = 0;;) {
        if (std::size_t open = server->open.load(std::memory_order_relaxed); open >= server->options.maxConnections) {
            co_await makeRoom(server, pause, std::to_string(open) + " open, the most allowed", full > 0);
            ++full;
            if (!server->acceptor.is_open()) break;
            continue;
        }
        DeadlineLists& loop = nextLoop(*server);
        auto [ec, socket] = co_await server->acceptor.async_accept(loop.io, net::use);
        // A connection accepted as the listener closed is served, as those
        // it took in from the backlog are.
        if (ec == asio::error::operation_aborted || (ec && !server->acceptor.is_open())) break;
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
            co_await makeRoom(server, pause, "accept: " + ec.message(), full > 0);
            ++full;
            continue;
        }
        full = 0;
        if (ec) {
            // Out of memory, say: back off instead of spinning.
            pause.expires_after(delay);
            co_await pause.async_wait(net::use);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        startConnection(server, loop, std::move(socket));
    }
}

// Makes the kernel drop the first packet of every new handshake from now
// on, while those under way still complete: the listener can then take in
// every connection the kernel completed before it closes, and a client
// that comes later retries its handshake and is refused by the closed
// port, instead of being reset after the kernel accepted it. A socket
// filter sees a segment from its TCP header on, whose byte 13 holds the
// flags; SYN is 0x02.
bool refuseNewHandshakes(tcp::acceptor& acceptor) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Every connection waiting in the backlog: their clients have sent their
// requests already, and are served.
void takeInBacklog(const std::shared_ptr<Server>& server) {
    boost::system::error_code ec;
    server->acceptor.non_blocking(true, ec);
    while (!ec) {
        DeadlineLists& loop = nextLoop(*server);
        Socket socket = server->acceptor.accept(loop.io, ec);
        if (!ec) startConnection(server, loop, std::move(socket));
    }
}

// Runs on the listener's loop, whose accept loop goes on meanwhile.
net::Task<void> closeListener(std::shared_ptr<Server> server) {
    if (server->serving.handler) {
        if (refuseNewHandshakes(server->acceptor)) {
            asio::steady_timer wait(server->acceptor.get_executor(), kHandshakesUnderWay);
            co_await wait.async_wait(net::use);
        }
        takeInBacklog(server);
    }
    boost::system::error_code ignored;
    server->acceptor.close(ignored);
}

}  // namespace

std::expected<std::shared_ptr<Server>, std::string> Listen(std::vector<asio::io_context*> loops,
                                                           std::string_view address, const Options& options) {
    std::string where = "listen tcp " + std::string(address) + ": ";
    auto parsed = parseListenAddress(address);
    if (!parsed) return std::unexpected(where + parsed.error());

    asio::io_context& io = *loops.front();
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (const auto& ip = parsed->ip) {
        endpoint = tcp::endpoint(*ip, parsed->port);
        acceptor.open(endpoint.protocol(), ec);
    } else {
        // Every interface: dual-stack where the machine has IPv6, IPv4 otherwise.
        endpoint = tcp::endpoint(tcp::v6(), parsed->port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            acceptor = tcp::acceptor(io);
            endpoint = tcp::endpoint(tcp::v4(), parsed->port);
            acceptor.open(endpoint.protocol(), ec);
        }
    }
    if (ec) return std::unexpected(where + "socket: " + ec.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(where + "bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(where + "listen: " + ec.message());
    auto server = std::make_shared<Server>(std::move(loops), std::move(acceptor), options);
    // Called while the closed connection still holds the server.
    server->serving.closed = [weak = std::weak_ptr<Server>(server)] {
        if (auto held = weak.lock()) connectionClosed(held);
    };
    return server;
}

std::expected<std::shared_ptr<Server>, std::string> Listen(asio::io_context& io, std::string_view address,
                                                           const Options& options) {
    return Listen(std::vector{&io}, address, options);
}

std::uint16_t boundPort(const Server& server) {
    boost::system::error_code ec;
    auto ep = server.acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t openConnections(const Server& server) {
    return server.open.load(std::memory_order_relaxed);
}

std::size_t bufferedBytes(const Server& server) {
    return server.budget.used();
}

std::uint64_t shedConnections(const Server& server) {
    return server.budget.shed();
}

std::size_t parkedConnections(const Server& server) {
    std::size_t parked = 0;
    for (const auto& loop : server.conns) {
        std::promise<std::size_t> counted;
        asio::post(loop->io, [&] { counted.set_value(loop->count(Wait::Parked)); });
        parked += counted.get_future().get();
    }
    return parked;
}

void Serve(const std::shared_ptr<Server>& server, HandlerFunc handler, AnswerHook onAnswer) {
    asio::post(server->acceptor.get_executor(),
               [server, handler = std::move(handler), onAnswer = std::move(onAnswer)]() mutable {
                   server->serving.handler = std::move(handler);
                   server->serving.onAnswer = std::move(onAnswer);
                   asio::co_spawn(*server->loops.front(), acceptLoop(server), asio::detached);
               });
}

void startDraining(Server& server) {
    server.serving.draining = true;
}

net::Task<void> Shutdown(std::shared_ptr<Server> server, std::chrono::milliseconds grace) {
    startDraining(*server);
    server->stopping = true;
    asio::co_spawn(*server->loops.front(), closeListener(server), asio::detached);

    // Each loop closes its idle connections now, and those that turn idle
    // later (a new one once it has had time for its first request) in its
    // sweep; the others end as their answers, which close them, are sent.
    constexpr auto firstRequestWait = static_cast<std::uint32_t>(kFirstRequestWait / kTick);
    for (auto& loop : server->conns)
        asio::post(loop->io, [server, &loop = *loop] { loop.closeIdleFromNowOn(firstRequestWait); });

    // The last connection to end cancels the wait; one taken in from the
    // backlog meanwhile is waited for again.
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (server->open > 0 && std::chrono::steady_clock::now() < deadline) {
        server->allClosed.expires_at(deadline);
        co_await server->allClosed.async_wait(net::use);
    }
    for (auto& loop : server->conns) asio::post(loop->io, [server, &loop = *loop] { loop.closeAll(); });
}

}  // namespace http
