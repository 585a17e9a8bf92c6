#include "http/connection.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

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

}  // namespace

// Between requests a connection holds only its socket, a small read buffer
// and this frame: the parser, the request and the answer live in
// serveRequest's frame, which exists while a request is being served.
net::Task<void> serveConnection(const Serving& serving, LoopConns& loop, Conn::Socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are first sent without waiting (see serveRequest).
    socket.non_blocking(true, ignored);
    std::string remote;
    if (auto ep = socket.remote_endpoint(ignored); !ignored) remote = peerAddress(ep);
    Conn conn(std::move(socket));
    conn.buffer.max_size(kMaxBuffered);

    beast::flat_buffer& buffer = conn.buffer;
    for (;;) {
        if (buffer.size() == 0) {
            // Waiting for the next request with a small buffer: a read
            // needs one but costs no syscall to arm, unlike a bare wait for
            // readiness. A large request's buffer is not kept for the wait.
            if (buffer.capacity() > kIdleBuffer) buffer.shrink_to_fit();
            loop.enter(conn, Wait::Idle);
            auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kIdleBuffer), net::use);
            if (ec || conn.timedOut) break;
            buffer.commit(n);
        }
        bool more = co_await serveRequest(serving, loop, conn, remote);
        if (!more) break;
    }
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.socket.close(ignored);
}

}  // namespace http
