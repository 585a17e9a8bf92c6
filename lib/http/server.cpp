#include "http/server.hpp"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>

#include "escape/escape.hpp"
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

// One open connection, shared between its coroutine and the shutdown.
struct Conn {
    // Bound to its loop's own executor type, which costs less per operation
    // than the type-erased one.
    using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
    explicit Conn(Socket s) : socket(std::move(s)) {}
    Socket socket;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    // Touched only on the connection's loop.
    beast::flat_buffer buffer;  // read and not yet parsed
    bool busy = false;          // from a request's header to the end of its answer
    bool answered = false;      // at least once
};

// Between requests, with no byte of the next one read or waiting: closing
// now loses nothing the client has sent. A header is parsed only once
// whole, so part of one stays in the buffer.
bool idle(Conn& conn) {
    boost::system::error_code ec;
    bool waited = conn.answered || std::chrono::steady_clock::now() - conn.accepted > kFirstRequestWait;
    return waited && !conn.busy && conn.buffer.size() == 0 && conn.socket.available(ec) == 0;
}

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

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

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
    if (reason.empty()) out.append("status code ").append(std::to_string(w.status));
    else out.append(reason);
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
    Server(std::vector<asio::io_context*> l, tcp::acceptor a) : loops(std::move(l)), acceptor(std::move(a)) {}
    std::vector<asio::io_context*> loops;  // the first runs the listener
    tcp::acceptor acceptor;
    std::size_t nextLoop = 0;  // of the next connection; touched by the listener only
    // Set by Serve on the listener's loop, before the first connection.
    HandlerFunc handler;
    AnswerHook onAnswer;
    std::atomic<bool> draining{false};  // answers close their connections
    mutable std::mutex mutex;           // guards conns; taken once per connection, never per request
    std::list<std::shared_ptr<Conn>> conns;
};

namespace {

using Socket = Conn::Socket;

// The rest of a request after its header: the interim answer when the
// client waits for one, then the body.
Task<boost::system::error_code> readBody(Conn& conn, RequestParser& parser) {
    if (equalsIgnoreCase(parser.request().headers.get("Expect"), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), tok);
        if (ec) co_return ec;
    }
    auto [ec, n] = co_await beast::http::async_read(conn.socket, conn.buffer, parser, tok);
    co_return ec;
}

// Why a well-formed request is refused with 400, empty when it is not.
std::string_view refusal(Request& req) {
    // An HTTP/1.1 request names exactly one host; several would let two
    // parties read one request differently.
    std::size_t hosts = req.headers.count("Host");
    return !setTarget(req, std::move(req.target)) ? "malformed request target"
           : hosts > 1                              ? "too many Host headers"
           : hosts == 0 && req.version >= 11        ? "missing required Host header"
                                                    : "";
}

// One request on a connection whose buffer holds its first bytes: reads
// the rest, runs the handler and writes the answer. False when the
// connection is to close. Its frame is made for every request, so the
// rarer paths are kept out of it.
Task<bool> serveRequest(Server& server, Conn& conn, const std::string& remote) {
    namespace bh = beast::http;
    RequestParser parser(kMaxHeaderBytes, kMaxBodyBytes);
    // The header is parsed from what is buffered, reading more only while
    // it is incomplete: most requests arrive whole, and are parsed without
    // a further trip through the loop.
    boost::system::error_code ec;
    for (;;) {
        if (conn.buffer.size() > 0) {
            conn.buffer.consume(parser.put(conn.buffer.data(), ec));
            if (ec != bh::error::need_more) break;
            ec = {};
        }
        auto room = conn.buffer.prepare(beast::read_size(conn.buffer, 65536));
        auto [rec, n] = co_await conn.socket.async_read_some(room, tok);
        if (rec) {
            ec = rec;
            break;
        }
        conn.buffer.commit(n);
    }
    conn.busy = !ec;
    if (!ec && !parser.is_done()) ec = co_await readBody(conn, parser);

    std::string answer;
    bool keepAlive = false;
    Request& req = parser.request();
    if (ec) {
        int status = ec == bh::error::header_limit ? 431
                     : ec == bh::error::body_limit ? 413
                     : isParseError(ec)            ? 400
                                                   : 0;
        if (!status) co_return false;
        answer = plainAnswer(status);
    } else if (std::string_view refused = refusal(req); !refused.empty()) {
        answer = plainAnswer(400, refused);
    } else {
        req.remoteAddr = remote;
        Response res;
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
    // an operation queued on the loop; only what it leaves waits for it.
    boost::system::error_code wec;
    std::size_t sent = conn.socket.write_some(asio::buffer(answer), wec);
    if (wec == asio::error::would_block) wec = {};
    if (!wec && sent < answer.size())
        std::tie(wec, std::ignore) = co_await asio::async_write(conn.socket, asio::buffer(answer) + sent, tok);
    conn.busy = false;
    conn.answered = true;
    co_return !wec && keepAlive;
}

// Between requests a connection holds only its socket, a small read buffer
// and this frame: the parser, the request and the answer live in
// serveRequest's frame, which exists while a request is being served.
Task<void> session(std::shared_ptr<Server> server, std::shared_ptr<Conn> conn) {
    Socket& socket = conn->socket;
    boost::system::error_code ignored;
    std::string remote;
    if (auto ep = socket.remote_endpoint(ignored); !ignored) remote = hostPort(ep);

    beast::flat_buffer& buffer = conn->buffer;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request with a small buffer: a read
            // needs one but costs no syscall to arm, unlike a bare wait for
            // readiness. A large request's buffer is not kept for the wait.
            if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kIdleBuffer), tok);
            if (ec) break;
            buffer.commit(n);
        }
        bool more = co_await serveRequest(*server, *conn, remote);
        if (!more) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

void startSession(const std::shared_ptr<Server>& server, Socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are first sent without waiting (see serveRequest).
    socket.non_blocking(true, ignored);
    auto conn = std::make_shared<Conn>(std::move(socket));
    std::list<std::shared_ptr<Conn>>::iterator it;
    {
        std::lock_guard lock(server->mutex);
        it = server->conns.insert(server->conns.end(), conn);
    }
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, session(server, conn), [server, it](std::exception_ptr) {
        std::lock_guard lock(server->mutex);
        server->conns.erase(it);
    });
}

// Connections are dealt to the loops in turn.
asio::io_context& nextLoop(Server& server) {
    return *server.loops[server.nextLoop++ % server.loops.size()];
}

Task<void> acceptLoop(std::shared_ptr<Server> server) {
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        auto [ec, socket] = co_await server->acceptor.async_accept(nextLoop(*server), tok);
        if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) break;
        if (ec) {
            // Out of descriptors or memory: back off instead of spinning.
            asio::steady_timer timer(*server->loops.front(), delay);
            co_await timer.async_wait(tok);
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        startSession(server, std::move(socket));
    }
}

// Runs on the listener's loop. Clients whose connections wait in the
// backlog have sent their requests already: they are taken in and served
// before the listener closes.
void closeListener(const std::shared_ptr<Server>& server) {
    boost::system::error_code ec;
    if (server->handler) {
        server->acceptor.non_blocking(true, ec);
        while (!ec) {
            Socket socket = server->acceptor.accept(nextLoop(*server), ec);
            if (!ec) startSession(server, std::move(socket));
        }
    }
    server->acceptor.close(ec);
}

}  // namespace

std::expected<std::shared_ptr<Server>, std::string> Listen(std::vector<asio::io_context*> loops,
                                                           std::string_view address) {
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
    return std::make_shared<Server>(std::move(loops), std::move(acceptor));
}

std::expected<std::shared_ptr<Server>, std::string> Listen(asio::io_context& io, std::string_view address) {
    return Listen(std::vector{&io}, address);
}

std::uint16_t boundPort(const Server& server) {
    boost::system::error_code ec;
    auto ep = server.acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t openConnections(const Server& server) {
    std::lock_guard lock(server.mutex);
    return server.conns.size();
}

void Serve(const std::shared_ptr<Server>& server, HandlerFunc handler, AnswerHook onAnswer) {
    asio::post(server->acceptor.get_executor(), [server, handler = std::move(handler),
                                                 onAnswer = std::move(onAnswer)]() mutable {
        server->handler = std::move(handler);
        server->onAnswer = std::move(onAnswer);
        asio::co_spawn(server->acceptor.get_executor(), acceptLoop(server), asio::detached);
    });
}

void StartDraining(Server& server) { server.draining = true; }

Task<void> Shutdown(std::shared_ptr<Server> server, std::chrono::milliseconds grace) {
    StartDraining(*server);
    asio::post(server->acceptor.get_executor(), [server] { closeListener(server); });

    auto closeConns = [&](bool idleOnly) {
        std::lock_guard lock(server->mutex);
        for (const auto& conn : server->conns)
            asio::post(conn->socket.get_executor(), [conn, idleOnly] {
                boost::system::error_code e;
                if (!idleOnly || idle(*conn)) conn->socket.cancel(e);
            });
    };
    auto open = [&] {
        std::lock_guard lock(server->mutex);
        return !server->conns.empty();
    };

    closeConns(true);
    auto deadline = std::chrono::steady_clock::now() + grace;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (open() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(tok);
        closeConns(true);
    }
    closeConns(false);
}

}  // namespace http
