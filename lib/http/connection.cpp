#include "http/connection.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/new_allocator.hpp>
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

// What an idle connection reads into: a common request whole, a browser's
// with its cookies too, in one read; the start of a larger one, after which
// the buffer grows. A parked connection holds none of it.
constexpr std::size_t kIdleBuffer = 1024;

// A connection's buffer holds no more than the header's limit and a read
// or two: what a parser waits on is held to that limit or less.
constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kMaxBuffered = kMaxHeaderBytes + 2 * kReadSize;

// A parsed header field costs its strings' bytes, which the budget counts
// as read, and its place in the fields' vector, which may be twice its size.
constexpr std::size_t kFieldCost = 2 * sizeof(Headers::Field);

// After an error answer, what the client still sends is read and dropped
// for at most kLingerTicks or this many bytes.
constexpr std::size_t kLingerBytes = 1u << 20;

// The bytes of conn's request once a read of want more is in: its buffer
// as the read's prepare leaves it (a flat_buffer grows to twice its
// content, or to its content and the read, within its limit), what was
// read or parsed of the request before, and the read, which its parser
// may move out of the buffer.
std::size_t heldAfterRead(const Conn& conn, std::size_t want) {
    const beast::flat_buffer& b = conn.buffer;
    std::size_t capacity = b.capacity();
    if (want > capacity - b.size()) capacity = std::min(b.max_size(), std::max(2 * b.size(), b.size() + want));
    return capacity + conn.requestBytes + want;
}

// What conn holds of the budget, lowered to what its buffers hold now.
void settle(DeadlineLists& loop, Conn& conn) {
    loop.holdOnly(conn, conn.buffer.capacity() + conn.requestBytes);
}

// The error that a wait cut short by the loop ends with.
error_code cutError(Cut why) {
    switch (why) {
        case Cut::TimedOut:
            return asio::error::timed_out;
        case Cut::Shed:
            return make_error_code(boost::system::errc::not_enough_memory);
        default:
            return asio::error::operation_aborted;
    }
}

// Whether the budget has room for conn to hold what a read of want more
// bytes may bring.
bool roomToRead(DeadlineLists& loop, Conn& conn, std::size_t want) {
    return loop.hold(conn, heldAfterRead(conn, want));
}

// Waits until the budget has room for a read of want more bytes. The wait
// is one for an error on the socket, which a cancel ends: by the loop as
// room is freed, at the read time-out, or when it sheds the connection;
// no timer.
net::Task<error_code> waitForRoom(DeadlineLists& loop, Conn& conn, std::size_t want) {
    do {
        loop.awaitRoom(conn);
        co_await conn.socket.async_wait(tcp::socket::wait_error, net::use);
        const bool woken = !DeadlineLists::awaitsRoom(conn);
        conn.roomHook.unlink();
        if (conn.cut != Cut::No) co_return cutError(conn.cut);
        // Cancelled by a shutdown, or the socket failed.
        if (!woken) co_return asio::error::operation_aborted;
    } while (!roomToRead(loop, conn, want));
    co_return error_code{};
}

// The size of the next read of a request into the connection's buffer.
std::size_t readSize(const Conn& conn) {
    return beast::read_size(conn.buffer, kReadSize);
}

// A read of want more bytes of a request into the connection's buffer,
// once the budget has room for them.
auto readMore(Conn& conn, std::size_t want) {
    return conn.socket.async_read_some(conn.buffer.prepare(want), net::use);
}

// What a read of readMore leaves: its bytes kept, and the error of the
// wait the loop cut short meanwhile.
error_code took(Conn& conn, error_code ec, std::size_t n) {
    if (conn.cut != Cut::No) return cutError(conn.cut);
    if (ec) return ec;
    // Nothing read and no error: the buffer had no room left, which the
    // limits of the header and of what a body's parser waits on prevent.
    if (n == 0) return bh::error::header_limit;
    conn.buffer.commit(n);
    conn.requestBytes += n;
    return {};
}

// Writes the rest of an answer that the socket did not take at once.
net::Task<error_code> writeRest(DeadlineLists& loop, Conn& conn, asio::const_buffer rest) {
    loop.enter(conn, Wait::Writing);
    auto [ec, n] = co_await asio::async_write(conn.socket, rest, net::use);
    // Not a request's fault: the connection closes without an answer.
    if (conn.cut != Cut::No) co_return asio::error::operation_aborted;
    co_return ec;
}

// The rest of a request after its header: the interim answer when the
// client waits for one, then the body, within the read time-out. The
// parser of a chunked body waits for whole lines and for the whole
// trailer: the bytes buffered meanwhile are held to their limits.
net::Task<error_code> readBody(DeadlineLists& loop, Conn& conn, RequestParser& parser) {
    if (expectsContinue(parser.request())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto ec = co_await writeRest(loop, conn, asio::buffer(kContinue))) co_return ec;
    }
    loop.enter(conn, Wait::Body);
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
        const std::size_t want = readSize(conn);
        if (!roomToRead(loop, conn, want))
            if (auto wec = co_await waitForRoom(loop, conn, want)) co_return wec;
        auto [rec, n] = co_await readMore(conn, want);
        ec = took(conn, rec, n);
        if (ec) co_return ec;
    }
}

// What a connection does after an answer.
enum class After { KeepAlive, Close, Linger };

// One request on a connection whose buffer holds its first bytes: reads
// the rest, runs the handler and writes the answer. Its frame is made for
// every request, so the rarer paths are kept out of it.
net::Task<After> serveRequest(const Serving& serving, DeadlineLists& loop, Conn& conn, const std::string& remote) {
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
        if (!reading) loop.enter(conn, Wait::Header);
        reading = true;
        const std::size_t want = readSize(conn);
        if (!roomToRead(loop, conn, want)) {
            ec = co_await waitForRoom(loop, conn, want);
            if (ec) break;
        }
        auto [rec, n] = co_await readMore(conn, want);
        ec = took(conn, rec, n);
        if (ec) break;
    }
    if (!ec) {
        conn.requestBytes += parser.fields() * kFieldCost;
        loop.holdAnyway(conn, conn.buffer.capacity() + conn.requestBytes);
        if (!parser.is_done()) ec = co_await readBody(loop, conn, parser);
    }

    std::string answer;
    bool keepAlive = false, handled = false;
    Request& req = parser.request();
    if (ec) {
        int status = readFailureStatus(ec);
        if (!status) co_return After::Close;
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
            co_return After::Close;
        } catch (...) {
            logPanic(remote, "unknown exception");
            co_return After::Close;
        }
        if (serving.onAnswer) serving.onAnswer(req, res);
        handled = true;
        keepAlive = !serving.draining;
        answer = serializeResponse(req, res, keepAlive);
    }
    // The socket usually takes a whole answer at once: sent here, without
    // an operation queued on the loop; only what it leaves waits for it,
    // unless the client was too slow already.
    error_code wec;
    std::size_t sent = conn.socket.write_some(asio::buffer(answer), wec);
    if (wec == asio::error::would_block) wec = {};
    if (!wec && sent < answer.size() && conn.cut == Cut::No)
        wec = co_await writeRest(loop, conn, asio::buffer(answer) + sent);
    conn.answered = true;
    if (wec) co_return After::Close;
    // The server's own answers are errors, which close their connections.
    if (!handled) co_return After::Linger;
    co_return keepAlive ? After::KeepAlive : After::Close;
}

// After an error answer the client may still be sending: a close with its
// bytes unread would reset the connection, and the client's kernel would
// drop the answer unread. Half-closed, the client reads the answer and its
// end, while what it sends meanwhile is read and dropped, up to a bound
// of bytes and of time.
net::Task<void> linger(DeadlineLists& loop, Conn& conn) {
    error_code ec;
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    conn.buffer.clear();
    conn.buffer.shrink_to_fit();
    settle(loop, conn);
    conn.cut = Cut::No;
    loop.enter(conn, Wait::Lingering);
    std::array<char, 16384> dropped;
    for (std::size_t read = 0; read < kLingerBytes;) {
        auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(dropped), net::use);
        if (rec || conn.cut != Cut::No) co_return;
        read += n;
    }
}

// A connection: its socket, its buffer and what it waits for. While it is
// in use, a coroutine serves it and waits for its next request in a read
// (which costs no syscall to arm); once it is parked, after its first
// answer or by the sweep when idle for a while, only this object and a
// wait for readiness are left (a few hundred bytes, where the coroutine
// with its read holds three kilobytes), and a new coroutine serves the bytes
// that come.
struct Connection {
    Connection(std::shared_ptr<const Serving> s, DeadlineLists& l, Conn::Socket socket)
        : serving(std::move(s)), loop(l), conn(std::move(socket)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Only an allocation failure throws here, and that ends the process anyway.
    ~Connection() {  // NOLINT(bugprone-exception-escape)
        loop.holdOnly(conn, 0);
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
        conn.socket.close(ignored);
        if (serving->closed) serving->closed();
    }

    std::shared_ptr<const Serving> serving;  // declared first: it outlives the rest
    DeadlineLists& loop;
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
            if (buffer.capacity() > kIdleBuffer) {
                buffer.shrink_to_fit();
                settle(c->loop, conn);
            }
            c->loop.enter(conn, Wait::Idle);
            auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(kIdleBuffer), net::use);
            const bool parked = std::exchange(conn.parked, false);
            if (ec == asio::error::operation_aborted && parked && conn.cut == Cut::No) {
                awaitRequest(std::move(c));
                co_return;
            }
            if (ec || conn.cut != Cut::No) co_return;
            buffer.commit(n);
        }
        const bool first = !conn.answered;
        const After after = co_await serveRequest(*c->serving, c->loop, conn, c->remote);
        conn.requestBytes = 0;
        settle(c->loop, conn);
        if (after == After::Linger) co_await linger(c->loop, conn);
        if (after != After::KeepAlive) co_return;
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
    DeadlineLists& loop = c->loop;
    loop.enter(conn, Wait::Header);
    asio::co_spawn(loop.io, serveRequests(std::move(c)), asio::detached);
}

// What a parked connection waits with: its operation is allocated at its
// own size, since it stays as long as the connection idles. Asio's own
// allocator rounds it up, or hands it a larger block its thread freed.
struct Readable {
    using allocator_type = boost::container::new_allocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(error_code ec) {
        if (!ec && c->conn.cut == Cut::No) readRequest(std::move(c));
    }
    Owned c;
};

// A parked connection's wait for its next request.
void awaitRequest(Owned c) {
    Conn& conn = c->conn;
    conn.buffer.shrink_to_fit();  // empty: frees what it had
    settle(c->loop, conn);
    conn.socket.async_wait(tcp::socket::wait_read, Readable{std::move(c)});
}

}  // namespace

void serveConnection(std::shared_ptr<const Serving> serving, DeadlineLists& loop, Conn::Socket socket) {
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
