#include "http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <optional>
#include <span>
#include <variant>

#include "escape/escape.hpp"
#include "http/client_exchange.hpp"
#include "http/client_request.hpp"
#include "http/follow_redirects.hpp"
#include "http/trust_store.hpp"
#include "http/url.hpp"
#include "net/dead_peer.hpp"
#include "net/idle_pool.hpp"
#include "net/loops.hpp"
#include "net/timer.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Warm connections per host spare a burst of sign-ins their TLS
// handshakes: as many as sign-ins that commonly run at once, so that a
// steady load does not open and close a connection per sign-in. The total
// bounds descriptors held for hosts seen once.
constexpr std::size_t kMaxIdlePerHost = 32;
constexpr std::size_t kMaxIdle = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr std::size_t kBodyWindowBytes = std::size_t{16} * 1024;

// "POST" reads "Post" in failure texts.
std::string methodWord(std::string_view method) {
    if (method.empty()) return "Get";
    std::string out = escape::lowered(method);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The text of a request that got no answer: `Post "url": cause`.
std::string failure(std::string_view word, std::string_view url, std::string_view cause) {
    return std::string(word) + " " + escape::quote(url) + ": " + std::string(cause);
}

// "30s", or "250ms" for a span that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Bound to the loop's own executor, as the coroutines that await them.
using Socket = asio::basic_stream_socket<tcp, net::Executor>;
using Resolver = asio::ip::basic_resolver<tcp, net::Executor>;
using TlsStream = ssl::stream<Socket>;

// One connection, in a request's hands or idle in the pool.
struct Conn {
    Conn(Socket s, tcp p) : stream(std::move(s)), protocol(p) {}
    Conn(Socket s, tcp p, ssl::context& ctx) : stream(std::in_place_type<TlsStream>, std::move(s), ctx), protocol(p) {}

    Socket& socket() {
        if (auto* tls = std::get_if<TlsStream>(&stream)) return tls->next_layer();
        return std::get<Socket>(stream);
    }

    // Whether the socket is watched by the loop of ex.
    bool on(const net::Executor& ex) { return net::sameLoop(socket().get_executor(), ex); }

    // A plain connection taken by a coroutine of another loop moves to
    // that loop, so that its completions need not hop between threads.
    // TLS keeps its session in the stream, which cannot move; its
    // completions hop. False when the socket was lost on the way.
    bool moveTo(const net::Executor& ex) {
        auto* plain = std::get_if<Socket>(&stream);
        if (plain == nullptr || on(ex)) return true;
        boost::system::error_code ec;
        int fd = plain->release(ec);
        if (ec) return false;
        Socket moved(ex);
        moved.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return false;
        }
        stream.emplace<Socket>(std::move(moved));
        return true;
    }

    bool alive();

    std::variant<Socket, TlsStream> stream;
    tcp protocol;
    // Bodies pass through this window, kept with the connection rather
    // than in each exchange's coroutine frame.
    std::unique_ptr<char[]> window = std::make_unique_for_overwrite<char[]>(kBodyWindowBytes);
    beast::flat_buffer buffer;  // empty between requests; kept for its memory
};

// Whether an idle connection still looks usable: the peer has not closed
// it and sent nothing unasked. A non-blocking peek, so no wait.
bool Conn::alive() {
    char byte;
    // MSG_DONTWAIT rather than the socket's non-blocking mode: one system
    // call, where switching the mode on costs another each time.
    ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Keepalive probes on an idle connection, so that one whose host vanished
// reads as closed to Conn::alive() rather than being handed out; and a
// bound on data left unacknowledged. Best effort: a socket that refuses
// them still works.
void watchForDeadPeer(Socket& socket, const net::Keepalive& k) {
    const int fd = socket.native_handle();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleSeconds, sizeof k.idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalSeconds, sizeof k.intervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.userTimeoutMs, sizeof k.userTimeoutMs);
}

struct Dialed {
    std::optional<Socket> socket;
    std::string error;
    tcp protocol = tcp::v4();
};

net::Task<Dialed> dial(const Url& url, std::optional<net::Keepalive> keepalive) {
    auto ex = co_await asio::this_coro::executor;
    Resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(url.host, url.port, net::use);
    if (ec) co_return Dialed{{}, "dial tcp: lookup " + url.host + ": " + ec.message()};
    Dialed out;
    // Every address in turn; the first failure is the one reported.
    for (const auto& entry : results) {
        Socket socket(ex);
        auto [cec] = co_await socket.async_connect(entry.endpoint(), net::use);
        if (!cec) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (keepalive) watchForDeadPeer(socket, *keepalive);
            out.socket.emplace(std::move(socket));
            out.protocol = entry.endpoint().protocol();
            co_return out;
        }
        if (out.error.empty()) {
            auto ep = entry.endpoint();
            std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
            out.error = "dial tcp " + addr + ":" + std::to_string(ep.port()) + ": connect: " + cec.message();
        }
        if (cec == asio::error::operation_aborted) break;
    }
    if (out.error.empty()) out.error = "dial tcp: lookup " + url.host + ": no addresses";
    co_return out;
}

}  // namespace

struct Client::Pool {
    explicit Pool(ClientLimits l) : limits(l), idle({kMaxIdlePerHost, kMaxIdle, kIdleTimeout, net::kProbeAfterIdle}) {}

    net::Task<std::expected<std::unique_ptr<Conn>, std::string>> connect(const Url& url) {
        auto ex = co_await asio::this_coro::executor;
        // A name lookup cannot be abandoned half-way: past the deadline it
        // still ends at the resolver's own time-outs.
        net::Timer timer(ex, limits.connect);
        auto dialed = co_await (dial(url, net::keepaliveWithin(limits.deadPeer)) || timer.async_wait(net::use));
        if (dialed.index() == 1) co_return std::unexpected("dial tcp " + url.hostPort + ": i/o timeout");
        Dialed& d = std::get<0>(dialed);
        if (!d.socket) co_return std::unexpected(std::move(d.error));
        if (!url.tls) co_return std::make_unique<Conn>(std::move(*d.socket), d.protocol);

        const TlsContext& tlsContext = *co_await tls.get();
        if (!tlsContext) co_return std::unexpected(tlsContext.error());
        auto conn = std::make_unique<Conn>(std::move(*d.socket), d.protocol, **tlsContext);
        auto& stream = std::get<TlsStream>(conn->stream);
        SSL* handle = stream.native_handle();
        boost::system::error_code notAddress;
        asio::ip::make_address(url.host, notAddress);
        if (notAddress) {
            SSL_set_tlsext_host_name(handle, url.host.c_str());
            SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(handle, url.host.c_str());
        } else {
            // No SNI for an address; the certificate must name the address.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
        }
        timer.expires_after(limits.handshake);
        auto shaken =
            co_await (stream.async_handshake(ssl::stream_base::client, net::use) || timer.async_wait(net::use));
        if (shaken.index() == 1) co_return std::unexpected("TLS handshake timeout");
        auto [ec] = std::get<0>(shaken);
        if (ec) {
            long verified = SSL_get_verify_result(handle);
            if (verified != X509_V_OK)
                co_return std::unexpected(std::string("tls: failed to verify certificate: ") +
                                          X509_verify_cert_error_string(verified));
            co_return std::unexpected("tls: handshake failed: " +
                                      (isEof(ec) ? std::string("unexpected EOF") : ec.message()));
        }
        co_return conn;
    }

    // One request on a pooled or fresh connection. A pooled connection
    // that the server closed while it idled fails before any answer; the
    // request then goes once more on a fresh one, when sending it again
    // cannot do harm: nothing of it reached the socket, or the method is
    // one that changes nothing.
    net::Task<ClientResult> exchange(const Url& url, const ClientRequest& req) {
        auto wire = serializeRequest(req, url);
        if (!wire) co_return std::unexpected(wire.error());
        const std::string key = (url.tls ? "https://" : "http://") + url.hostPort;
        const auto ex = co_await asio::this_coro::executor;
        for (int attempt = 0;; ++attempt) {
            std::size_t tries = SIZE_MAX;  // every idle one, until one works
            std::unique_ptr<Conn> conn =
                attempt == 0 ? idle.take(key, ex, tries, [](std::unique_ptr<Conn>) {}) : nullptr;
            const bool reused = conn != nullptr;
            if (!conn) {
                auto made = co_await connect(url);
                if (!made) co_return std::unexpected(std::move(made.error()));
                conn = std::move(*made);
            }
            Outcome out;
            const std::span<char> window(conn->window.get(), kBodyWindowBytes);
            if (auto* secure = std::get_if<TlsStream>(&conn->stream))
                out = co_await exchangeOn(*secure, conn->buffer, window, *wire, req.method == "HEAD", req.bodyLimit);
            else
                out = co_await exchangeOn(std::get<Socket>(conn->stream), conn->buffer, window, *wire,
                                          req.method == "HEAD", req.bodyLimit);
            if (!out.result && reused && !out.answered && (out.written == 0 || isReplayable(req.method))) continue;
            if (out.reusable) idle.put(key, std::move(conn));  // what it does not keep closes here
            co_return std::move(out.result);
        }
    }

    // One request with its redirects, within limits.total when that is set.
    static net::Task<ClientResult> send(std::shared_ptr<Pool> pool, ClientRequest req);
    // The chain of requests through redirects, and the failure text; at
    // follows the address of the request under way.
    static net::Task<ClientResult> follow(std::shared_ptr<Pool> pool, ClientRequest req, std::string& at);

    ClientLimits limits;
    TlsLoader tls;
    net::IdlePool<Conn, Clock> idle;
};

net::Task<ClientResult> Client::Pool::send(std::shared_ptr<Pool> pool, ClientRequest req) {
    std::string at;
    const std::chrono::milliseconds limit = pool->limits.total;
    if (limit.count() <= 0) co_return co_await follow(std::move(pool), std::move(req), at);
    const std::string word = methodWord(req.method);
    net::Timer timer(co_await asio::this_coro::executor, limit);
    // When the time runs out the chain is cancelled: the operation under
    // way ends at once (a name lookup only when the resolver returns), and
    // the connection it used is closed, not pooled.
    auto done = co_await (follow(std::move(pool), std::move(req), at) || timer.async_wait(net::use));
    if (auto* result = std::get_if<0>(&done)) co_return std::move(*result);
    co_return std::unexpected(failure(word, at, "timed out after " + durationText(limit)));
}

net::Task<ClientResult> Client::Pool::follow(std::shared_ptr<Pool> pool, ClientRequest req, std::string& at) {
    const std::string word = methodWord(req.method);
    if (req.method.empty()) req.method = "GET";
    auto fail = [&](std::string_view cause) { return std::unexpected(failure(word, at, cause)); };
    at = req.url;
    auto url = parseUrl(req.url);
    if (!url) co_return fail(url.error());
    for (int sent = 1;; ++sent) {
        ClientResult res;
        try {
            res = co_await pool->exchange(*url, req);
        } catch (const std::exception& e) {
            res = std::unexpected(e.what());
        }
        if (!res) co_return fail(res.error());
        std::string_view location = res->headers.get("Location");
        if (!isRedirect(res->status) || location.empty()) co_return res;
        at = resolveReference(req.url, location);
        if (sent == kMaxRequests) co_return fail("stopped after 10 redirects");
        auto next = parseUrl(at);
        if (!next) co_return fail(next.error());
        auto step = followRedirect(res->status, req.method, !req.body.empty(), url->origin(), next->origin());
        if (!step) co_return fail(step.error());
        applyRedirect(req, at, std::move(*step));
        url = std::move(next);
    }
}

Client::Client(ClientLimits limits) : pool_(std::make_shared<Pool>(limits)) {}

net::Task<ClientResult> Client::send(ClientRequest request) const {
    return Pool::send(pool_, std::move(request));
}

RoundTrip Client::roundTrip() const {
    return [pool = pool_](ClientRequest request) { return Pool::send(pool, std::move(request)); };
}

}  // namespace http
