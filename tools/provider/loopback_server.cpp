/*
 * Runs an HTTP/1.1 server on one event loop shared by its threads, with a coroutine for each
 * connection. The start function prepares the certificate, if TLS is asked for, and the listening
 * socket, then spawns the accept loop, which hands each socket to a session. The session does any
 * TLS handshake and lets serve read, record and answer requests until the connection ends. They
 * all work on one State: its mutex covers what changes while serving, and the settings are fixed
 * before the threads start. The destructor stops the loop and joins the threads before State goes
 * away.
 */
#include "provider/loopback_server.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "http/server.hpp"
#include "http/wire.hpp"
#include "net/task.hpp"
#include "provider/test_ca.hpp"

namespace provider {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct LoopbackServer::State {
    asio::io_context io;  // first, so that it outlives every socket
    std::optional<ssl::context> tls;
    std::filesystem::path certDir;
    std::string caFile;
    tcp::acceptor acceptor{io};
    std::string address;
    std::uint16_t port = 0;
    ReplyFunc reply;
    bool record = true;
    mutable std::mutex mutex;  // guards received and connections
    std::vector<Received> received;
    std::size_t connections = 0;
    std::vector<std::thread> threads;

    // Also runs when start gives up part way, so a failed start cleans up its directory too. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    ~State() {
        if (certDir.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(certDir, ignored);
    }
};

namespace {

using State = LoopbackServer::State;

// Reads one request, keeping its bytes as they came; false at the end of
// the connection or on a request that does not parse.
template <class Stream>
net::Task<bool> readRequest(Stream& stream, beast::flat_buffer& buffer, bh::request_parser<bh::string_body>& parser,
                            std::string& raw) {
    for (;;) {
        std::size_t used = 0;
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            used = parser.put(buffer.data(), ec);
            raw.append(static_cast<const char*>(buffer.data().data()), used);
            buffer.consume(used);
            // need_more only says that the bytes so far end in the middle of a message; any other
            // error gives the connection up.
            if (ec && ec != bh::error::need_more) co_return false;
            if (parser.is_done()) co_return true;
        }
        // The parser can stop after the header with body bytes still buffered, so it is called
        // again before reading. When it used nothing, only more bytes from the client can help,
        // and another turn without reading would loop for ever.
        if (used > 0 && buffer.size() > 0) continue;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::size_t{16} * 1024), net::use);
        if (ec) co_return false;
        buffer.commit(n);
    }
}

// An answer whose body goes on past reply.response.body with the padding,
// written a window at a time until it is all sent or the client leaves.
template <class Stream>
net::Task<void> sendPadded(Stream& stream, const Reply& reply) {
    const http::Response& w = reply.response;
    std::string head = "HTTP/1.1 " + std::to_string(w.status) + " " + std::string(http::statusText(w.status)) + "\r\n";
    for (const auto& [name, value] : w.headers) head.append(name).append(": ").append(value).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(w.body.size() + reply.padding));
    head.append("\r\nConnection: close\r\n\r\n").append(w.body);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), net::use);
    const std::string window(std::size_t{64} * 1024, reply.padByte);
    // Here n still holds the size of the head, but the first write replaces it before it is
    // subtracted. A padding of 150000 goes out as 65536, 65536 and 18928 bytes.
    for (std::size_t left = reply.padding; !ec && left > 0; left -= n)
        std::tie(ec, n) =
            co_await asio::async_write(stream, asio::buffer(window, std::min(left, window.size())), net::use);
}

template <class Stream>
net::Task<void> serve(State& s, Stream& stream, std::size_t connection) {
    // Kept across requests, because a client may send the next one before its answer and those
    // bytes are then already here. The parser is made anew each time, as it handles a single
    // message.
    beast::flat_buffer buffer;
    for (;;) {
        bh::request_parser<bh::string_body> parser;
        // A body over 1 MiB (1048576 bytes) fails the parse, and the connection closes without an
        // answer.
        parser.body_limit(1u << 20);
        Received in;
        if (!co_await readRequest(stream, buffer, parser, in.raw)) co_return;
        auto& msg = parser.get();
        in.method = std::string(msg.method_string());
        in.target = std::string(msg.target());
        auto q = in.target.find('?');
        // Without a "?" q is npos, so the path is the whole target and the query stays empty.
        in.path = in.target.substr(0, q);
        if (q != std::string::npos) in.query = in.target.substr(q + 1);
        for (const auto& field : msg) in.headers.add(field.name_string(), field.value());
        in.body = msg.body();
        in.connection = connection;
        // Recorded before the answer is made, so a client that has its answer can already find the
        // request in received().
        if (s.record) {
            std::lock_guard lock(s.mutex);
            s.received.push_back(in);
        }

        // Called without the mutex held, so a slow reply function does not hold up other
        // connections' bookkeeping.
        Reply reply = s.reply(in);
        if (reply.hangUp) co_return;
        if (reply.delay.count() > 0) {
            // Waiting suspends this coroutine only; the thread goes on serving other connections.
            asio::steady_timer timer(s.io, reply.delay);
            co_await timer.async_wait(net::use);
        }
        // Padding takes precedence: cutBody is not looked at for such a reply.
        if (reply.padding > 0) {
            co_await sendPadded(stream, reply);
            co_return;
        }
        http::Request req;
        req.method = in.method;
        req.version = msg.version();
        req.headers = in.headers;
        bool keepAlive = !reply.close && parser.keep_alive();
        std::string answer = http::serializeResponse(req, reply.response, keepAlive);
        // Cut after serializing, so the headers still describe the whole body. With a 120-byte
        // head including its blank line, a 50-byte body and cutBody 10, 130 bytes are sent; a
        // cutBody above 50 leaves the answer whole.
        if (reply.cutBody) answer.resize(std::min(answer.size(), answer.find("\r\n\r\n") + 4 + *reply.cutBody));
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), net::use);
        if (ec || reply.cutBody || !keepAlive) co_return;
    }
}

net::Task<void> session(State& s, tcp::socket socket, std::size_t connection) {
    if (!s.tls) {
        co_await serve(s, socket, connection);
    } else {
        // The stream lives in this coroutine's frame, which waits for serve, so the reference
        // passed on stays valid for the whole connection.
        ssl::stream<tcp::socket> stream(std::move(socket), *s.tls);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, net::use);
        if (!ec) co_await serve(s, stream, connection);
    }
}

net::Task<void> acceptLoop(State& s) {
    for (;;) {
        auto [ec, socket] = co_await s.acceptor.async_accept(net::use);
        if (ec) co_return;
        std::size_t connection;
        {
            std::lock_guard lock(s.mutex);
            connection = ++s.connections;
        }
        // Spawned rather than awaited, so the next client is accepted while this one is served.
        asio::co_spawn(s.io, session(s, std::move(socket), connection), asio::detached);
    }
}

}  // namespace

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(ReplyFunc reply,
                                                                                  ServeOptions options) {
    auto s = std::make_unique<State>();
    s->reply = std::move(reply);
    s->record = options.record;
    if (options.tls) {
        auto dir = makeTempDir("loopback-tls");
        if (!dir) return std::unexpected(dir.error());
        // Set before the certificates are made, so that State's destructor removes the directory
        // if a later step fails.
        s->certDir = *dir;
        auto ca = makeTestCa(*dir, options.certNames);
        if (!ca) return std::unexpected(ca.error());
        s->caFile = ca->caFile.string();
        boost::system::error_code ec;
        ssl::context& tls = s->tls.emplace(ssl::context::tls_server);
        tls.use_certificate_chain_file(ca->certFile.string(), ec);
        if (!ec) tls.use_private_key_file(ca->keyFile.string(), ssl::context::pem, ec);
        if (ec) return std::unexpected("loading the test certificate: " + ec.message());
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(options.address, ec);
    if (ec) return std::unexpected("listen on " + options.address + ": not an IPv4 address");
    tcp::endpoint endpoint(address, options.port);
    s->address = std::move(options.address);
    s->acceptor.open(endpoint.protocol(), ec);
    // A fixed port must be usable again at once after a restart.
    if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
    // message below.
    if (!ec) s->acceptor.bind(endpoint, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("listen on " + s->address + ":" + std::to_string(options.port) + ": " + ec.message());
    // Read back from the socket, since with options.port 0 the system picks the port at bind.
    s->port = s->acceptor.local_endpoint().port();
    // Spawned before the threads start: run() returns at once when the loop has no work.
    asio::co_spawn(s->io, acceptLoop(*s), asio::detached);
    // A thread count of 0 is taken as 1. The threads hold a plain pointer to State, which stays
    // valid because moving the unique_ptr does not move the object.
    for (unsigned i = 0; i < std::max(options.threads, 1u); ++i)
        s->threads.emplace_back([state = s.get()] { state->io.run(); });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(s)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackServer::~LoopbackServer() {
    // stop() makes run() return once the handler in progress is done, so a reply function still at
    // work is waited for. The joins must come before state_ is destroyed, because the threads use
    // it until they end.
    state_->io.stop();
    for (auto& thread : state_->threads) thread.join();
}

std::uint16_t LoopbackServer::port() const {
    return state_->port;
}

std::string LoopbackServer::baseUrl() const {
    return std::string(state_->tls ? "https" : "http") + "://" + state_->address + ":" + std::to_string(state_->port);
}

std::string LoopbackServer::caFile() const {
    return state_->caFile;
}

std::vector<Received> LoopbackServer::received() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock, so the caller can read it while new requests arrive.
    return state_->received;
}

std::size_t LoopbackServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace provider
