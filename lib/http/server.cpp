#include "http/server.hpp"

#include <execinfo.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "escape/escape.hpp"
#include "http/chunked.hpp"
#include "http/conns.hpp"
#include "http/date.hpp"
#include "http/request_parser.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
// Operations are awaited directly, without a coroutine frame of their own
// for each.
constexpr auto tok = asio::as_tuple(asio::deferred);

namespace {

// What an idle connection reads into: a small request whole, the start of
// a larger one, after which the buffer grows.
constexpr std::size_t kIdleBuffer = 256;

// How long a shutdown waits for the first request of a new connection:
// its client has usually sent it already.
constexpr auto kFirstRequestWait = std::chrono::seconds(2);

// A connection's buffer holds no more than the header's limit and a read
// or two: what a parser waits on is held to that limit or less.
constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + 2 * kReadSize;

// Out of connections: idle ones closed on each loop per round, the pause
// before accepting again, and how often that is told.
constexpr std::size_t kCloseForRoom = 16;
constexpr auto kRoomPause = std::chrono::milliseconds(10);
constexpr auto kRoomWarningEvery = std::chrono::seconds(10);

// How long the listener waits, once it refuses new handshakes, for those
// under way to complete before it takes in the last of them.
constexpr auto kHandshakesUnderWay = std::chrono::milliseconds(50);

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equalsIgnoreCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// "ip:port" of a peer: an IPv4 client of the dual-stack listener as its
// IPv4 address, an IPv6 one in brackets.
std::string hostPort(const tcp::endpoint& ep) {
    auto ip = ep.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    std::string host = ip.to_string();
    if (ip.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

bool bodyAllowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

// The answers the server gives on its own, before any route runs.
std::string plainAnswer(int status, std::string_view detail = {}) {
    Request r;
    Response w;
    std::string text = std::to_string(status) + " " + std::string(statusText(status));
    if (!detail.empty()) text.append(": ").append(detail);
    Error(w, text, status);
    w.body.pop_back();  // these carry no line break
    bool keepAlive = false;
    return serializeResponse(r, w, keepAlive);
}

void logPanic(std::string_view remote, std::string_view what) {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string trace;
    if (char** symbols = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n && trace.size() < 64 * 1024; ++i) trace.append(symbols[i]).push_back('\n');
        std::free(symbols);
    }
    trace.resize(std::min<std::size_t>(trace.size(), 64 * 1024));
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    // The failure's text may carry what a client sent: it must not forge lines.
    std::string line = std::string(stamp) + "http: panic serving " + std::string(remote) + ": " +
                       escape::Controls(what) + "\n" + trace;
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool isParseError(const boost::system::error_code& ec) {
    namespace he = beast::http;
    if (ec.category() != he::make_error_code(he::error::bad_method).category()) return false;
    return ec != he::error::end_of_stream && ec != he::error::partial_message && ec != he::error::need_more &&
           ec != he::error::need_buffer && ec != he::error::header_limit && ec != he::error::body_limit &&
           ec != he::error::buffer_overflow;
}

}  // namespace

std::string serializeResponse(const Request& r, const Response& w, bool& keepAlive) {
    const bool http11 = r.version >= 11;
    const bool head = r.method == "HEAD";
    const bool withBody = bodyAllowed(w.status);
    std::string_view connection = r.headers.get("Connection");
    if (http11) {
        keepAlive = keepAlive && !hasToken(connection, "close");
    } else {
        keepAlive = keepAlive && hasToken(connection, "keep-alive");
    }

    std::string out;
    out.reserve(256 + w.body.size());
    out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(w.status)).push_back(' ');
    std::string_view reason = statusText(w.status);
    if (reason.empty())
        out.append("status code ").append(std::to_string(w.status));
    else
        out.append(reason);
    out.append("\r\n");

    // The handler's fields sorted by name, as clients and caches expect a
    // stable order; the framing is the server's alone. An answer has a
    // handful, sorted in place by insertion, which keeps equal names in
    // the order they were added.
    boost::container::small_vector<const Headers::Field*, 16> fields;
    for (const auto& f : w.headers) {
        if (equalsIgnoreCase(f.first, "Content-Length") || equalsIgnoreCase(f.first, "Transfer-Encoding") ||
            equalsIgnoreCase(f.first, "Connection") || equalsIgnoreCase(f.first, "Date"))
            continue;
        auto at = fields.end();
        while (at != fields.begin() && f.first < (*(at - 1))->first) --at;
        fields.insert(at, &f);
    }
    for (const auto* f : fields) appendHeader(out, f->first, f->second);

    bool lengthKnown = false, chunked = false;
    if (withBody) {
        if (head) {
            lengthKnown = !w.body.empty() && w.body.size() <= kMaxUnchunkedBody;
        } else if (w.body.size() <= kMaxUnchunkedBody) {
            lengthKnown = true;
        } else if (http11) {
            chunked = true;
        }
        if (!lengthKnown && !chunked && !head) keepAlive = false;  // the end of the body is the close
    }
    if (!http11 && keepAlive) appendHeader(out, "Connection", "keep-alive");
    if (http11 && !keepAlive) appendHeader(out, "Connection", "close");
    if (chunked) appendHeader(out, "Transfer-Encoding", "chunked");
    appendHeader(out, "Date", currentDate());
    if (lengthKnown) appendHeader(out, "Content-Length", std::to_string(w.body.size()));
    out.append("\r\n");

    if (!withBody || head) return out;
    if (chunked) {
        char size[20];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", w.body.size());
        out.append(size, static_cast<std::size_t>(n)).append(w.body).append("\r\n0\r\n\r\n");
    } else {
        out.append(w.body);
    }
    return out;
}

struct Server {
    Server(std::vector<asio::io_context*> l, tcp::acceptor a, const Options& o)
        : loops(std::move(l)), acceptor(std::move(a)), options(o) {
        WaitLimits limits{ticksOf(o.idleTimeout), ticksOf(o.readTimeout), ticksOf(o.writeTimeout)};
        for (asio::io_context* io : loops) conns.push_back(std::make_unique<LoopConns>(*io, limits));
    }
    std::vector<asio::io_context*> loops;  // the first runs the listener
    tcp::acceptor acceptor;
    const Options options;
    std::vector<std::unique_ptr<LoopConns>> conns;     // of each loop, touched on it only
    std::atomic<std::size_t> open{0};                  // connections, over all loops
    std::size_t nextLoop = 0;                          // of the next connection; touched by the listener only
    std::chrono::steady_clock::time_point roomWarned;  // the listener's last warning
    // Set by Serve on the listener's loop, before the first connection.
    HandlerFunc handler;
    AnswerHook onAnswer;
    std::atomic<bool> draining{false};  // answers close their connections
};

namespace {

using Socket = Conn::Socket;

// The sweep of a loop's connections runs while it has any.
void sweepLater(std::shared_ptr<Server> server, LoopConns& loop) {
    loop.timer.expires_after(kTick);
    loop.timer.async_wait([server = std::move(server), &loop](boost::system::error_code ec) mutable {
        if (ec) return;
        loop.sweeping = loop.sweep();
        if (loop.sweeping) sweepLater(std::move(server), loop);
    });
}

// A read of more of a request, awaited without a frame of its own.
auto readMore(Conn& conn) {
    return conn.socket.async_read_some(conn.buffer.prepare(beast::read_size(conn.buffer, kReadSize)), tok);
}

// What a read of readMore leaves: its bytes kept, and timed_out when the
// sweep closed the connection meanwhile.
boost::system::error_code took(Conn& conn, boost::system::error_code ec, std::size_t n) {
    if (conn.timedOut) return asio::error::timed_out;
    if (ec) return ec;
    // Nothing read and no error: the buffer had no room left, which the
    // limits of the header and of what a body's parser waits on prevent.
    if (n == 0) return beast::http::error::header_limit;
    conn.buffer.commit(n);
    return {};
}

// Writes the rest of an answer that the socket did not take at once.
net::Task<boost::system::error_code> writeRest(LoopConns& loop, Conn& conn, asio::const_buffer rest) {
    loop.enter(conn, Wait::Writing);
    auto [ec, n] = co_await asio::async_write(conn.socket, rest, tok);
    // Not a request's fault: the connection closes without an answer.
    if (conn.timedOut) co_return asio::error::operation_aborted;
    co_return ec;
}

// The rest of a request after its header: the interim answer when the
// client waits for one, then the body, within the read time-out. The
// parser of a chunked body waits for whole lines and for the whole
// trailer: the bytes buffered meanwhile are held to their limits.
net::Task<boost::system::error_code> readBody(LoopConns& loop, Conn& conn, RequestParser& parser) {
    namespace bh = beast::http;
    if (equalsIgnoreCase(parser.request().headers.get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto ec = co_await writeRest(loop, conn, asio::buffer(kContinue))) co_return ec;
    }
    loop.enter(conn, Wait::Reading);
    parser.eager(true);
    boost::system::error_code ec;
    for (;;) {
        if (conn.buffer.size() > 0) {
            conn.buffer.consume(parser.feed(conn.buffer.data(), ec));
            if (ec && ec != bh::error::need_more) co_return ec;
            if (parser.is_done()) co_return boost::system::error_code{};
        }
        if (parser.chunked()) {
            auto bytes = conn.buffer.data();
            auto waiting = chunkedWait({static_cast<const char*>(bytes.data()), bytes.size()}, parser.trailerRoom());
            if (waiting == ChunkedWait::LineTooLong) co_return bh::error::bad_chunk;
            if (waiting == ChunkedWait::TrailerTooLarge) co_return bh::error::header_limit;
        }
        auto [rec, n] = co_await readMore(conn);
        if ((ec = took(conn, rec, n))) co_return ec;
    }
}

// Why a well-formed request is refused with 400, empty when it is not.
std::string_view refusal(Request& req) {
    // An HTTP/1.1 request names exactly one host; several would let two
    // parties read one request differently.
    std::size_t hosts = req.headers.count("Host");
    return !setTarget(req, std::move(req.target)) ? "malformed request target"
           : hosts > 1                            ? "too many Host headers"
           : hosts == 0 && req.version >= 11      ? "missing required Host header"
                                                  : "";
}

// One request on a connection whose buffer holds its first bytes: reads
// the rest, runs the handler and writes the answer. False when the
// connection is to close. Its frame is made for every request, so the
// rarer paths are kept out of it.
net::Task<bool> serveRequest(Server& server, LoopConns& loop, Conn& conn, const std::string& remote) {
    namespace bh = beast::http;
    RequestParser parser(kMaxHeaderBytes, kMaxBodyBytes);
    // The header is parsed from what is buffered, reading more only while
    // it is incomplete: most requests arrive whole, and are parsed without
    // a further trip through the loop. The read time-out runs from the
    // first byte, which is buffered already.
    boost::system::error_code ec;
    for (bool reading = false;;) {
        if (conn.buffer.size() > 0) {
            conn.buffer.consume(parser.feed(conn.buffer.data(), ec));
            if (ec != bh::error::need_more) break;
            ec = {};
        }
        if (!reading) loop.enter(conn, Wait::Reading);
        reading = true;
        auto [rec, n] = co_await readMore(conn);
        if ((ec = took(conn, rec, n))) break;
    }
    if (!ec && !parser.is_done()) ec = co_await readBody(loop, conn, parser);

    std::string answer;
    bool keepAlive = false;
    Request& req = parser.request();
    if (ec) {
        int status = ec == bh::error::header_limit  ? 431
                     : ec == bh::error::body_limit  ? 413
                     : ec == asio::error::timed_out ? 408
                     : isParseError(ec)             ? 400
                                                    : 0;
        if (!status) co_return false;
        answer = plainAnswer(status);
    } else if (std::string_view refused = refusal(req); !refused.empty()) {
        answer = plainAnswer(400, refused);
    } else {
        req.remoteAddr = remote;
        Response res;
        loop.enter(conn, Wait::Serving);
        try {
            co_await server.handler(req, res);
        } catch (const std::exception& e) {
            logPanic(remote, e.what());
            co_return false;
        } catch (...) {
            logPanic(remote, "unknown exception");
            co_return false;
        }
        if (server.onAnswer) server.onAnswer(req, res);
        keepAlive = !server.draining;
        answer = serializeResponse(req, res, keepAlive);
    }
    // The socket usually takes a whole answer at once: sent here, without
    // an operation queued on the loop; only what it leaves waits for it,
    // unless the client was too slow already.
    boost::system::error_code wec;
    std::size_t sent = conn.socket.write_some(asio::buffer(answer), wec);
    if (wec == asio::error::would_block) wec = {};
    if (!wec && sent < answer.size() && !conn.timedOut)
        wec = co_await writeRest(loop, conn, asio::buffer(answer) + sent);
    conn.answered = true;
    co_return !wec && keepAlive;
}

// Between requests a connection holds only its socket, a small read buffer
// and this frame: the parser, the request and the answer live in
// serveRequest's frame, which exists while a request is being served.
net::Task<void> session(std::shared_ptr<Server> server, LoopConns& loop, Conn conn) {
    struct Leaving {
        std::atomic<std::size_t>& open;
        ~Leaving() { open.fetch_sub(1, std::memory_order_relaxed); }
    } leaving{server->open};
    if (!loop.sweeping) {
        loop.sweeping = true;
        sweepLater(server, loop);
    }
    Socket& socket = conn.socket;
    boost::system::error_code ignored;
    std::string remote;
    if (auto ep = socket.remote_endpoint(ignored); !ignored) remote = hostPort(ep);

    beast::flat_buffer& buffer = conn.buffer;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request with a small buffer: a read
            // needs one but costs no syscall to arm, unlike a bare wait for
            // readiness. A large request's buffer is not kept for the wait.
            if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
            loop.enter(conn, Wait::Idle);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kIdleBuffer), tok);
            if (ec || conn.timedOut) break;
            buffer.commit(n);
        }
        bool more = co_await serveRequest(*server, loop, conn, remote);
        if (!more) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void startSession(const std::shared_ptr<Server>& server, LoopConns& loop, Socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are first sent without waiting (see serveRequest).
    socket.non_blocking(true, ignored);
    server->open.fetch_add(1, std::memory_order_relaxed);
    Conn conn(std::move(socket));
    conn.buffer.max_size(kMaxBuffered);
    auto executor = conn.socket.get_executor();
    asio::co_spawn(executor, session(server, loop, std::move(conn)), asio::detached);
}

// Connections are dealt to the loops in turn.
LoopConns& nextLoop(Server& server) {
    return *server.conns[server.nextLoop++ % server.conns.size()];
}

// Out of connections: the longest-idle ones of every loop are closed, and
// accepting pauses while their sessions end (or, with none idle, while
// requests in flight finish). Told on standard error now and then.
net::Task<void> makeRoom(std::shared_ptr<Server> server, asio::steady_timer& pause, std::string why) {
    auto now = std::chrono::steady_clock::now();
    if (server->roomWarned == std::chrono::steady_clock::time_point{} ||
        now - server->roomWarned >= kRoomWarningEvery) {
        server->roomWarned = now;
        std::string line =
            "Warning: out of connections (" + why + "): closing the longest-idle keep-alive connections to make room\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    for (auto& loop : server->conns)
        asio::post(loop->io, [server, &loop = *loop] { loop.closeIdle(kCloseForRoom, 0); });
    pause.expires_after(kRoomPause);
    co_await pause.async_wait(tok);
}

net::Task<void> acceptLoop(std::shared_ptr<Server> server) {
    auto delay = std::chrono::milliseconds(5);
    asio::steady_timer pause(*server->loops.front());
    for (;;) {
        if (std::size_t open = server->open.load(std::memory_order_relaxed); open >= server->options.maxConnections) {
            co_await makeRoom(server, pause, std::to_string(open) + " open, the most allowed");
            if (!server->acceptor.is_open()) break;
            continue;
        }
        LoopConns& loop = nextLoop(*server);
        auto [ec, socket] = co_await server->acceptor.async_accept(loop.io, tok);
        if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) break;
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
            co_await makeRoom(server, pause, "accept: " + ec.message());
            continue;
        }
        if (ec) {
            // Out of memory, say: back off instead of spinning.
            pause.expires_after(delay);
            co_await pause.async_wait(tok);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        startSession(server, loop, std::move(socket));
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
        LoopConns& loop = nextLoop(*server);
        Socket socket = server->acceptor.accept(loop.io, ec);
        if (!ec) startSession(server, loop, std::move(socket));
    }
}

// Runs on the listener's loop, whose accept loop goes on meanwhile.
net::Task<void> closeListener(std::shared_ptr<Server> server) {
    if (server->handler) {
        if (refuseNewHandshakes(server->acceptor)) {
            asio::steady_timer wait(server->acceptor.get_executor(), kHandshakesUnderWay);
            co_await wait.async_wait(tok);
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
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(where + "address " + std::string(address) + ": missing port in address");
    std::string_view host = address.substr(0, colon), portText = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::unexpected(where + "address " + std::string(address) + ": bad host");
    }
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return std::unexpected(where + "address " + std::string(portText) + ": invalid port");

    asio::io_context& io = *loops.front();
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (host.empty()) {
        // Every interface: dual-stack where the machine has IPv6, IPv4 otherwise.
        endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            acceptor = tcp::acceptor(io);
            endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
            acceptor.open(endpoint.protocol(), ec);
        }
    } else {
        // Names other than localhost would need a lookup, which start-up
        // does not wait for.
        auto ip = host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback())
                                      : asio::ip::make_address(std::string(host), ec);
        if (ec) return std::unexpected(where + "host " + std::string(host) + ": not an IP address or localhost");
        endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec) return std::unexpected(where + "socket: " + ec.message());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(where + "bind: " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(where + "listen: " + ec.message());
    return std::make_shared<Server>(std::move(loops), std::move(acceptor), options);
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

void Serve(const std::shared_ptr<Server>& server, HandlerFunc handler, AnswerHook onAnswer) {
    asio::post(server->acceptor.get_executor(),
               [server, handler = std::move(handler), onAnswer = std::move(onAnswer)]() mutable {
                   server->handler = std::move(handler);
                   server->onAnswer = std::move(onAnswer);
                   asio::co_spawn(server->acceptor.get_executor(), acceptLoop(server), asio::detached);
               });
}

void StartDraining(Server& server) {
    server.draining = true;
}

net::Task<void> Shutdown(std::shared_ptr<Server> server, std::chrono::milliseconds grace) {
    StartDraining(*server);
    asio::co_spawn(server->acceptor.get_executor(), closeListener(server), asio::detached);

    const auto firstRequestWait = static_cast<std::uint32_t>(kFirstRequestWait / kTick);
    auto closeConns = [&](bool idleOnly) {
        for (auto& loop : server->conns)
            asio::post(loop->io, [&loop = *loop, idleOnly, firstRequestWait, server] {
                if (idleOnly)
                    loop.closeIdle(SIZE_MAX, firstRequestWait);
                else
                    loop.closeAll();
            });
    };

    closeConns(true);
    auto deadline = std::chrono::steady_clock::now() + grace;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (openConnections(*server) > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(tok);
        closeConns(true);
    }
    closeConns(false);
}

}  // namespace http
