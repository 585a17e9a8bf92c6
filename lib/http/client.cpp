#include "http/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "escape/escape.hpp"
#include "http/redirect.hpp"
#include "net/loops.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr int kMaxRequests = 10;  // in one chain of redirects
// Warm connections per host spare a burst of sign-ins their TLS
// handshakes: as many as sign-ins that commonly run at once, so that a
// steady load does not open and close a connection per sign-in. The total
// bounds descriptors held for hosts seen once.
constexpr std::size_t kMaxIdlePerHost = 32;
constexpr std::size_t kMaxIdle = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(90);
constexpr std::uint32_t kMaxResponseHeaderBytes = 1u << 20;
constexpr std::size_t kBodyWindowBytes = 16 * 1024;
constexpr std::string_view kUserAgent = "qel-signin/1.0";

// "POST" reads "Post" in failure texts.
std::string methodWord(std::string_view method) {
    if (method.empty()) return "Get";
    std::string out = escape::lowered(method);
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// The text of a request that got no answer: `Post "url": cause`.
std::string failure(std::string_view word, std::string_view url, std::string_view cause) {
    return std::string(word) + " " + escape::Quote(url) + ": " + std::string(cause);
}

// "30s", or "250ms" for a span that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, isTokenChar);
}

// One absolute http:// or https:// address, split for dialing.
struct Url {
    bool tls = false;
    std::string host;       // without IPv6 brackets
    std::string port;       // always set
    std::string hostPort;   // "host:port", brackets kept, for messages
    std::string hostField;  // the Host header: the port only when not the default
    std::string target;     // path and query

    Origin origin() const { return {tls, escape::lowered(host), port}; }
};

std::expected<Url, std::string> parseUrl(std::string_view text) {
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return std::unexpected("invalid character in URL");
    auto sep = text.find("://");
    std::string scheme = escape::lowered(text.substr(0, sep == std::string_view::npos ? 0 : sep));
    if (scheme != "http" && scheme != "https")
        return std::unexpected("unsupported protocol scheme " + escape::Quote(scheme));
    Url url;
    url.tls = scheme == "https";
    std::string_view rest = text.substr(sep + 3);
    auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    url.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::unexpected("invalid port after host");
        if (!after.empty()) port = after.substr(1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("no Host in request URL");
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5 ||
        (!port.empty() && (std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535)))
        return std::unexpected("invalid port " + escape::Quote(port));
    const std::string defaultPort = url.tls ? "443" : "80";
    url.host = std::string(host);
    url.port = port.empty() ? defaultPort : std::string(port);
    std::string bracketed = authority.starts_with('[') ? "[" + url.host + "]" : url.host;
    url.hostPort = bracketed + ":" + url.port;
    url.hostField = url.port == defaultPort ? bracketed : url.hostPort;
    return url;
}

// RFC 3986 remove_dot_segments on an absolute path.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    bool trailingSlash = false;
    std::string_view rest = path.substr(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (seg == ".") {
            trailingSlash = last;
        } else if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
            trailingSlash = last;
        } else {
            segments.push_back(seg);
            trailingSlash = false;
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto seg : segments) out.append("/").append(seg);
    if (out.empty() || trailingSlash) out.push_back('/');
    return out;
}

// The address a Location value leads to from base (RFC 3986 section 5.2).
std::string resolveReference(std::string_view base, std::string_view ref) {
    ref = ref.substr(0, ref.find('#'));
    auto schemeEnd = ref.find(':');
    if (schemeEnd != std::string_view::npos && schemeEnd > 0 && ref.find_first_of("/?") > schemeEnd &&
        std::ranges::all_of(ref.substr(0, schemeEnd),
                            [](char c) { return isTokenChar(c) && c != '%' && c != '!' && c != '*'; }))
        return std::string(ref);
    auto sep = base.find("://");
    std::string_view scheme = base.substr(0, sep);
    if (ref.starts_with("//")) return std::string(scheme) + ":" + std::string(ref);
    std::string_view rest = base.substr(sep + 3);
    auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string origin = std::string(base.substr(0, sep + 3 + authorityEnd));
    std::string_view basePath = rest.substr(authorityEnd);
    basePath = basePath.substr(0, basePath.find_first_of("?#"));
    if (basePath.empty()) basePath = "/";
    if (ref.empty()) return origin + std::string(basePath) + std::string(rest.substr(authorityEnd + basePath.size()));
    if (ref.starts_with('?')) return origin + std::string(basePath) + std::string(ref);

    auto queryStart = std::min(ref.find('?'), ref.size());
    std::string path;
    if (ref.starts_with('/')) {
        path = std::string(ref.substr(0, queryStart));
    } else {
        path = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(ref.substr(0, queryStart));
    }
    return origin + removeDotSegments(path) + std::string(ref.substr(queryStart));
}

std::expected<std::string, std::string> serializeRequest(const ClientRequest& r, const Url& url) {
    if (!isToken(r.method)) return std::unexpected("invalid method " + escape::Quote(r.method));
    std::string out;
    out.reserve(256 + r.body.size());
    out.append(r.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(url.hostField).append("\r\n");
    if (!r.headers.has("User-Agent")) out.append("User-Agent: ").append(kUserAgent).append("\r\n");
    for (const auto& [name, value] : r.headers) {
        if (!isToken(name)) return std::unexpected("invalid header field name " + escape::Quote(name));
        // A value from a peer (a token, say) must not be able to add fields.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::unexpected("invalid header field value for " + escape::Quote(name));
        if (equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
            equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection"))
            continue;
        out.append(name).append(": ").append(value).append("\r\n");
    }
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
        out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
    out.append("\r\n").append(r.body);
    return out;
}

using TlsStream = ssl::stream<tcp::socket>;

// One connection, in a request's hands or idle in the pool.
struct Conn {
    Conn(tcp::socket s, tcp p) : stream(std::move(s)), protocol(p) {}
    Conn(tcp::socket s, tcp p, ssl::context& ctx)
        : stream(std::in_place_type<TlsStream>, std::move(s), ctx), protocol(p) {}

    tcp::socket& socket() {
        if (auto* tls = std::get_if<TlsStream>(&stream)) return tls->next_layer();
        return std::get<tcp::socket>(stream);
    }

    // Whether the socket is watched by the loop of ex.
    bool on(const asio::any_io_executor& ex) { return net::sameLoop(socket().get_executor(), ex); }

    // A plain connection taken by a coroutine of another loop moves to
    // that loop, so that its completions need not hop between threads.
    // TLS keeps its session in the stream, which cannot move; its
    // completions hop. False when the socket was lost on the way.
    bool moveTo(const asio::any_io_executor& ex) {
        auto* plain = std::get_if<tcp::socket>(&stream);
        if (plain == nullptr || on(ex)) return true;
        boost::system::error_code ec;
        int fd = plain->release(ec);
        if (ec) return false;
        tcp::socket moved(ex);
        moved.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            return false;
        }
        stream.emplace<tcp::socket>(std::move(moved));
        return true;
    }

    std::variant<tcp::socket, TlsStream> stream;
    tcp protocol;
    // Bodies pass through this window, kept with the connection rather
    // than in each exchange's coroutine frame.
    std::unique_ptr<char[]> window = std::make_unique_for_overwrite<char[]>(kBodyWindowBytes);
    beast::flat_buffer buffer;  // empty between requests; kept for its memory
    Clock::time_point idleSince;
};

// Whether an idle connection still looks usable: the peer has not closed
// it and sent nothing unasked. A non-blocking peek, so no wait.
bool stillOpen(Conn& conn) {
    char byte;
    // MSG_DONTWAIT rather than the socket's non-blocking mode: one system
    // call, where switching the mode on costs another each time.
    ssize_t n = ::recv(conn.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Dialed {
    std::optional<tcp::socket> socket;
    std::string error;
    tcp protocol = tcp::v4();
};

net::Task<Dialed> dial(const Url& url) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(url.host, url.port, tok);
    if (ec) co_return Dialed{{}, "dial tcp: lookup " + url.host + ": " + ec.message()};
    Dialed out;
    // Every address in turn; the first failure is the one reported.
    for (const auto& entry : results) {
        tcp::socket socket(ex);
        auto [cec] = co_await socket.async_connect(entry.endpoint(), tok);
        if (!cec) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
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

// What one request on one connection came to.
struct Outcome {
    ClientResult result;
    bool answered = false;  // some bytes of an answer arrived
    std::size_t written = 0;
    bool reusable = false;
};

bool isEof(const boost::system::error_code& ec) {
    return ec == bh::error::end_of_stream || ec == bh::error::partial_message || ec == asio::error::eof ||
           ec == ssl::error::stream_truncated;
}

std::string headerError(const boost::system::error_code& ec, bool answered) {
    if (ec == bh::error::header_limit)
        return "server response headers exceeded " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
    if (isEof(ec)) return answered ? "unexpected EOF" : "server closed the connection before answering";
    if (ec.category() == bh::make_error_code(bh::error::bad_version).category())
        return "malformed HTTP response: " + ec.message();
    return "read: " + ec.message();
}

template <class Stream>
net::Task<Outcome> exchangeOn(Stream& stream, beast::flat_buffer& buffer, std::span<char> window,
                              const std::string& wire, bool head, std::size_t bodyLimit) {
    Outcome out;
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(wire), tok);
    out.written = written;
    if (wec) {
        out.result = std::unexpected("write: " + wec.message());
        co_return out;
    }

    std::optional<bh::response_parser<bh::buffer_body>> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(kMaxResponseHeaderBytes);
        parser->body_limit(boost::none);
        if (head) parser->skip(true);
        auto [ec, n] = co_await bh::async_read_header(stream, buffer, *parser, tok);
        out.answered = out.answered || parser->got_some();
        if (ec) {
            out.result = std::unexpected(headerError(ec, out.answered));
            co_return out;
        }
        int status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
    }

    auto& msg = parser->get();
    ClientResponse res;
    res.status = msg.result_int();
    res.reason = std::string(msg.reason());
    for (const auto& field : msg) res.headers.add(field.name_string(), field.value());

    // Read through a fixed window so that a huge or lying Content-Length
    // costs no memory beyond bodyLimit.
    bool cut = false;
    // What came with the header is parsed first, in place: a small answer
    // is then complete without another trip through the loop.
    bool parseBuffered = buffer.size() > 0;
    parser->eager(true);
    while (!parser->is_done()) {
        msg.body().data = window.data();
        msg.body().size = window.size();
        boost::system::error_code ec;
        if (parseBuffered) {
            parseBuffered = false;
            buffer.consume(parser->put(buffer.data(), ec));
            if (ec == bh::error::need_more) ec = {};
        } else {
            std::tie(ec, std::ignore) = co_await bh::async_read(stream, buffer, *parser, tok);
        }
        if (ec == bh::error::need_buffer) ec = {};
        std::size_t got = window.size() - msg.body().size;
        std::size_t room = bodyLimit - res.body.size();
        res.body.append(window.data(), std::min(got, room));
        if (got > room) {
            cut = true;  // the rest is left unread and the connection dropped
            break;
        }
        if (ec == ssl::error::stream_truncated && parser->need_eof()) {
            // A body that ends with the connection: a peer that skips the
            // TLS close_notify still ended it.
            boost::system::error_code eofEc;
            parser->put_eof(eofEc);
            if (!eofEc) break;
        }
        if (ec) {
            res.bodyError = isEof(ec) ? "unexpected EOF" : "read: " + ec.message();
            break;
        }
    }
    out.reusable = !cut && res.bodyError.empty() && parser->is_done() && parser->keep_alive() && buffer.size() == 0;
    out.result = std::move(res);
    co_return out;
}

bool isReplayable(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where OpenSSL's default trust store lies: SSL_CERT_FILE and SSL_CERT_DIR
// as they are set now, else its built-in places.
struct TrustPaths {
    std::string file, dir;
};

TrustPaths trustPaths() {
    // secure_getenv, as OpenSSL itself reads them.
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    const char* dir = secure_getenv(X509_get_default_cert_dir_env());
    return {file ? file : X509_get_default_cert_file(), dir ? dir : X509_get_default_cert_dir()};
}

using TlsContext = std::expected<std::unique_ptr<ssl::context>, std::string>;

// What SSL_CTX_set_default_verify_paths loads (the bundle file, the hashed
// directory, and the directory as a store), from paths fixed beforehand so
// that the environment is read on the constructing thread.
TlsContext makeTlsContext(const TrustPaths& paths) {
    try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
        // A store that fails to load shows up as failed verification.
        X509_STORE_load_file(store, paths.file.c_str());
        X509_STORE_load_path(store, paths.dir.c_str());
        X509_STORE_load_store(store, paths.dir.c_str());
        ctx->set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("tls: ") + e.what());
    }
}

// The TLS context, made once on a thread of its own: parsing a system's
// trust bundle takes tens of milliseconds, which neither start-up nor a
// loop thread serving requests should spend. An https request that comes
// before it is ready waits for it without holding its thread.
class TlsLoader {
    static constexpr int kLoaderNice = 10;

public:
    TlsLoader() {
        TrustPaths paths = trustPaths();
        try {
            thread_ = std::jthread([this, paths] {
                // Below the loop threads: at start-up they have the first
                // answers to give, and under load, requests to serve.
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLoaderNice);
                finish(makeTlsContext(paths));
            });
        } catch (const std::system_error&) {
            finish(makeTlsContext(paths));  // no thread to be had: made here, once
        }
    }
    TlsLoader(const TlsLoader&) = delete;
    TlsLoader& operator=(const TlsLoader&) = delete;

    // The context, or why there is none; it does not change afterwards.
    net::Task<const TlsContext*> get() {
        if (!ready_.load(std::memory_order_acquire)) {
            co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
                [this](auto handler) { wait(std::move(handler)); }, asio::use_awaitable);
        }
        co_return &context_;
    }

private:
    // The handler runs on its own executor once the context is ready; its
    // io_context counts it as work until then.
    template <class Handler>
    void wait(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lock(mutex_);
        if (!ready_.load(std::memory_order_relaxed)) {
            waiters_.emplace_back([work = asio::prefer(ex, asio::execution::outstanding_work.tracked),
                                   h = std::move(handler)]() mutable { asio::post(work, std::move(h)); });
            return;
        }
        lock.unlock();
        asio::post(ex, std::move(handler));
    }

    void finish(TlsContext context) {
        std::vector<std::move_only_function<void()>> waiters;
        {
            std::lock_guard lock(mutex_);
            context_ = std::move(context);
            ready_.store(true, std::memory_order_release);
            waiters.swap(waiters_);
        }
        for (auto& resume : waiters) resume();
    }

    std::mutex mutex_;  // guards waiters_, and context_ until ready_
    std::atomic<bool> ready_{false};
    TlsContext context_;
    std::vector<std::move_only_function<void()>> waiters_;
    std::jthread thread_;  // last, so that it is joined before the rest goes
};

}  // namespace

struct Client::Pool {
    explicit Pool(ClientLimits l) : limits(l) {}

    // The most recently idle connection of the caller's loop, else of any
    // loop, moved to the caller's.
    std::unique_ptr<Conn> take(const std::string& key, const asio::any_io_executor& ex) {
        for (;;) {
            std::unique_ptr<Conn> conn;
            std::vector<std::unique_ptr<Conn>> expired;
            {
                std::lock_guard lock(mutex);
                auto it = idle.find(key);
                if (it == idle.end()) return nullptr;
                auto& list = it->second;  // oldest first
                auto fresh = std::ranges::find_if(list, [now = Clock::now()](const std::unique_ptr<Conn>& c) {
                    return now - c->idleSince < kIdleTimeout;
                });
                std::move(list.begin(), fresh, std::back_inserter(expired));
                list.erase(list.begin(), fresh);
                if (!list.empty()) {
                    auto local = std::find_if(list.rbegin(), list.rend(),
                                              [&](const std::unique_ptr<Conn>& c) { return c->on(ex); });
                    auto chosen = local == list.rend() ? std::prev(list.end()) : std::prev(local.base());
                    conn = std::move(*chosen);
                    list.erase(chosen);
                }
                if (list.empty()) idle.erase(it);
            }
            if (!conn) return nullptr;
            if (stillOpen(*conn) && conn->moveTo(ex)) return conn;
        }
    }

    void put(const std::string& key, std::unique_ptr<Conn> conn) {
        std::vector<std::unique_ptr<Conn>> dropped;  // closed outside the lock
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        std::size_t total = 0;
        for (auto it = idle.begin(); it != idle.end();) {
            auto& list = it->second;
            auto fresh = std::ranges::find_if(
                list, [now](const std::unique_ptr<Conn>& c) { return now - c->idleSince < kIdleTimeout; });
            std::move(list.begin(), fresh, std::back_inserter(dropped));
            list.erase(list.begin(), fresh);
            total += list.size();
            it = list.empty() ? idle.erase(it) : std::next(it);
        }
        auto& list = idle[key];
        if (list.size() < kMaxIdlePerHost && total < kMaxIdle) {
            conn->idleSince = now;
            list.push_back(std::move(conn));
        } else {
            dropped.push_back(std::move(conn));
            if (list.empty()) idle.erase(key);
        }
    }

    net::Task<std::expected<std::unique_ptr<Conn>, std::string>> connect(const Url& url) {
        auto ex = co_await asio::this_coro::executor;
        // A name lookup cannot be abandoned half-way: past the deadline it
        // still ends at the resolver's own time-outs.
        asio::steady_timer timer(ex, limits.connect);
        auto dialed = co_await (dial(url) || timer.async_wait(tok));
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
        auto shaken = co_await (stream.async_handshake(ssl::stream_base::client, tok) || timer.async_wait(tok));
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
            std::unique_ptr<Conn> conn = attempt == 0 ? take(key, ex) : nullptr;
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
                out = co_await exchangeOn(std::get<tcp::socket>(conn->stream), conn->buffer, window, *wire,
                                          req.method == "HEAD", req.bodyLimit);
            if (!out.result && reused && !out.answered && (out.written == 0 || isReplayable(req.method))) continue;
            if (out.reusable) put(key, std::move(conn));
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
    std::mutex mutex;  // guards idle
    std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
};

net::Task<ClientResult> Client::Pool::send(std::shared_ptr<Pool> pool, ClientRequest req) {
    std::string at;
    const std::chrono::milliseconds limit = pool->limits.total;
    if (limit.count() <= 0) co_return co_await follow(std::move(pool), std::move(req), at);
    const std::string word = methodWord(req.method);
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // When the time runs out the chain is cancelled: the operation under
    // way ends at once (a name lookup only when the resolver returns), and
    // the connection it used is closed, not pooled.
    auto done = co_await (follow(std::move(pool), std::move(req), at) || timer.async_wait(tok));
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
        req.url = at;
        req.method = std::move(step->method);
        if (!step->keepBody) {
            req.body.clear();
            req.headers.erase("Content-Type");
        }
        if (!step->keepCredentials)
            for (auto name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.headers.erase(name);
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
