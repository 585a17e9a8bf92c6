#include "http/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <utility>

#include "http/chunked.hpp"
#include "http/panic_log.hpp"
#include "http/peer_address.hpp"
#include "http/request_parser.hpp"
#include "http/wire.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// What an idle connection reads into: a small request whole, the start of
// a larger one, after which the buffer grows.
constexpr std::size_t kIdleBuffer = 256;

// A connection's buffer holds no more than the header's limit and a read
// or two: what a parser waits on is held to that limit or less.
constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + 2 * kReadSize;

// A read of more of a request into the connection's buffer.
auto readMore(Conn& conn) {
    return conn.socket.async_read_some(conn.buffer.prepare(beast::read_size(conn.buffer, kReadSize)), net::use);
}

// What a read of readMore leaves: its bytes kept, and timed_out when the
// sweep closed the connection meanwhile.
error_code took(Conn& conn, error_code ec, std::size_t n) {
    if (conn.timedOut) return asio::error::timed_out;
    if (ec) return ec;
    // Nothing read and no error: the buffer had no room left, which the
    // limits of the header and of what a body's parser waits on prevent.
    if (n == 0) return bh::error::header_limit;
    conn.buffer.commit(n);
    return {};
}

// Writes the rest of an answer that the socket did not take at once.
net::Task<error_code> writeRest(LoopConns& loop, Conn& conn, asio::const_buffer rest) {
    loop.enter(conn, Wait::Writing);
    auto [ec, n] = co_await asio::async_write(conn.socket, rest, net::use);
    // Not a request's fault: the connection closes without an answer.
    if (conn.timedOut) co_return asio::error::operation_aborted;
    co_return ec;
}

// The rest of a request after its header: the interim answer when the
// client waits for one, then the body, within the read time-out. The
// parser of a chunked body waits for whole lines and for the whole
// trailer: the bytes buffered meanwhile are held to their limits.
net::Task<error_code> readBody(LoopConns& loop, Conn& conn, RequestParser& parser) {
    if (expectsContinue(parser.request())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto ec = co_await writeRest(loop, conn, asio::buffer(kContinue))) co_return ec;
    }
    loop.enter(conn, Wait::Reading);
    parser.eager(true);
    error_code ec;
    for (;;) {
        if (conn.buffer.size() > 0) {
            conn.buffer.consume(parser.feed(conn.buffer.data(), ec));
            if (ec && ec != bh::error::need_more) co_return ec;
            if (parser.is_done()) co_return error_code{};
        }
        if (parser.chunked()) {
            auto bytes = conn.buffer.data();
            auto waiting = chunkedWait({static_cast<const char*>(bytes.data()), bytes.size()}, parser.trailerRoom());
            if (waiting == ChunkedWait::LineTooLong) co_return bh::error::bad_chunk;
            if (waiting == ChunkedWait::TrailerTooLarge) co_return bh::error::header_limit;
        }
        auto [rec, n] = co_await readMore(conn);
        ec = took(conn, rec, n);
        if (ec) co_return ec;
    }
}

// One request on a connection whose buffer holds its first bytes: reads
// the rest, runs the handler and writes the answer. False when the
// connection is to close. Its frame is made for every request, so the
// rarer paths are kept out of it.
net::Task<bool> serveRequest(const Serving& serving, LoopConns& loop, Conn& conn, const std::string& remote) {
    RequestParser parser(kMaxHeaderBytes, kMaxBodyBytes);
    // The header is parsed from what is buffered, reading more only while
    // it is incomplete: most requests arrive whole, and are parsed without
    // a further trip through the loop. The read time-out runs from the
    // first byte, which is buffered already.
    error_code ec;
    for (bool reading = false;;) {
        if (conn.buffer.size() > 0) {
            conn.buffer.consume(parser.feed(conn.buffer.data(), ec));
            if (ec != bh::error::need_more) break;
            ec = {};
        }
        if (!reading) loop.enter(conn, Wait::Reading);
        reading = true;
        auto [rec, n] = co_await readMore(conn);
        ec = took(conn, rec, n);
        if (ec) break;
    }
    if (!ec && !parser.is_done()) ec = co_await readBody(loop, conn, parser);

    std::string answer;
    bool keepAlive = false;
    Request& req = parser.request();
    if (ec) {
        int status = readFailureStatus(ec);
        if (!status) co_return false;
        answer = plainAnswer(status);
    } else if (std::string_view refused = refusal(req); !refused.empty()) {
        answer = plainAnswer(400, refused);
    } else {
        req.remoteAddr = remote;
        Response res;
        loop.enter(conn, Wait::Serving);
        try {
            co_await serving.handler(req, res);
        } catch (const std::exception& e) {
            logPanic(remote, e.what());
            co_return false;
        } catch (...) {
            logPanic(remote, "unknown exception");
            co_return false;
        }
        if (serving.onAnswer) serving.onAnswer(req, res);
        keepAlive = !serving.draining;
        answer = serializeResponse(req, res, keepAlive);
    }
    // The socket usually takes a whole answer at once: sent here, without
    // an operation queued on the loop; only what it leaves waits for it,
    // unless the client was too slow already.
    error_code wec;
    std::size_t sent = conn.socket.write_some(asio::buffer(answer), wec);
    if (wec == asio::error::would_block) wec = {};
    if (!wec && sent < answer.size() && !conn.timedOut)
        wec = co_await writeRest(loop, conn, asio::buffer(answer) + sent);
    conn.answered = true;
    co_return !wec && keepAlive;
}

// A connection: its socket, its buffer and what it waits for. While it is
// in use, a coroutine serves it and waits for its next request in a read
// (which costs no syscall to arm); once it is parked, after its first
// answer or by the sweep when idle for a while, only this object and a
// wait for readiness are left (a few hundred bytes, where the coroutine
// with its read holds two kilobytes), and a new coroutine serves the bytes
// that come.
struct Connection {
    Connection(std::shared_ptr<const Serving> s, LoopConns& l, Conn::Socket socket)
        : serving(std::move(s)), loop(l), conn(std::move(socket)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Only an allocation failure throws here, and that ends the process anyway.
    ~Connection() {  // NOLINT(bugprone-exception-escape)
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
        conn.socket.close(ignored);
        if (serving->closed) serving->closed();
    }

    std::shared_ptr<const Serving> serving;  // declared first: it outlives the rest
    LoopConns& loop;
    Conn conn;
    std::string remote;
};
using Owned = std::unique_ptr<Connection>;

void awaitRequest(Owned c);

// Serves a connection's requests until it closes or is parked.
net::Task<void> serveRequests(Owned c) {
    Conn& conn = c->conn;
    beast::flat_buffer& buffer = conn.buffer;
    for (;;) {
        if (buffer.size() == 0) {
            // A large request's buffer is not kept for the wait.
            if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
            c->loop.enter(conn, Wait::Idle);
            auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kIdleBuffer), net::use);
            const bool parked = std::exchange(conn.parked, false);
            if (ec == asio::error::operation_aborted && parked && !conn.timedOut) {
                awaitRequest(std::move(c));
                co_return;
            }
            if (ec || conn.timedOut) co_return;
            buffer.commit(n);
        }
        const bool first = !conn.answered;
        const bool more = co_await serveRequest(*c->serving, c->loop, conn, c->remote);
        if (!more) co_return;
        // A connection's first request is often its only one for a while
        // (a browser's that loaded one page, a client's that asked once):
        // it waits for the next without its coroutine at once.
        if (first && buffer.size() == 0) {
            c->loop.enter(conn, Wait::Parked);
            awaitRequest(std::move(c));
            co_return;
        }
    }
}

// Reads what the socket holds of a request and serves it, or waits on.
// A read of nothing is the client closing.
void readRequest(Owned c) {
    Conn& conn = c->conn;
    error_code ec;
    std::size_t n = conn.socket.read_some(conn.buffer.prepare(kIdleBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitRequest(std::move(c));
    if (ec) return;
    conn.buffer.commit(n);
    // The read time-out runs from a request's first byte.
    LoopConns& loop = c->loop;
    loop.enter(conn, Wait::Reading);
    asio::co_spawn(loop.io, serveRequests(std::move(c)), asio::detached);
}

// A parked connection's wait for its next request.
void awaitRequest(Owned c) {
    Conn& conn = c->conn;
    conn.buffer.shrink_to_fit();  // empty: frees what it had
    conn.socket.async_wait(tcp::socket::wait_read, [c = std::move(c)](error_code ec) mutable {
        if (!ec && !c->conn.timedOut) readRequest(std::move(c));
    });
}

}  // namespace

void serveConnection(std::shared_ptr<const Serving> serving, LoopConns& loop, Conn::Socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are first sent without waiting (see serveRequest), and a
    // parked connection reads without waiting once it is readable.
    socket.non_blocking(true, ignored);
    auto c = std::make_unique<Connection>(std::move(serving), loop, std::move(socket));
    if (auto ep = c->conn.socket.remote_endpoint(ignored); !ignored) c->remote = peerAddress(ep);
    c->conn.buffer.max_size(kMaxBuffered);
    asio::co_spawn(loop.io, serveRequests(std::move(c)), asio::detached);
}

}  // namespace http
