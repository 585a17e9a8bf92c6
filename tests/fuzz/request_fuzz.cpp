// Raw bytes of one client connection, served by the server's own
// connection code: requests parsed one after another with the server's
// limits, refused or routed through the service's own routes, and
// answered. The bytes go in, and the answers come back, through a socket
// pair on one loop. Every answer must be one well-framed HTTP message
// whose header lines hold no stray CR or LF, in the order of the requests.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "http/budget.hpp"
#include "http/connection.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/router/indexRoutes.hpp"

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using Local = asio::local::stream_protocol;

// The service with no database and endpoints that fail before any I/O, so
// that a callback with a matching state ends at the token exchange. Each
// request handed to it is noted, to tell which answers have no body.
struct Service {
    asio::io_context io;
    http::Budget budget{std::size_t{256} << 20};
    http::DeadlineLists loop{io, http::WaitLimits{}, budget};
    std::shared_ptr<const http::ServeMux> mux;
    http::Serving serving;
    std::deque<std::string> methods;
    Service() {
        configs::Config cfg;
        cfg.OAUTH_REDIRECT_URL = "http://localhost:8080/api/auth/google/callback";
        cfg.GOOGLE_AUTH_URL = "https://accounts.example/o/oauth2/auth";
        cfg.GOOGLE_TOKEN_URL = "fuzz://token.example/token";
        cfg.GOOGLE_USERINFO_URL = "fuzz://api.example/oauth2/v2/userinfo";
        mux = router::RegisterRoutes(handlers::NewHandler(nullptr, cfg));
        serving.handler = [this](const http::Request& r, http::Response& w) { return handle(r, w); };
    }
    net::Task<void> handle(const http::Request& r, http::Response& w) {
        methods.push_back(r.method);
        try {
            co_await mux->serve(r, w);
        } catch (const std::exception& e) {
            fuzz::fail(std::string("the handler threw: ") + e.what(), r.target);
        }
    }
};

net::Task<void> send(Local::socket& peer, std::string_view input) {
    co_await asio::async_write(peer, asio::buffer(input.data(), input.size()), net::use);
    boost::system::error_code ignored;
    peer.shutdown(Local::socket::shutdown_send, ignored);
}

net::Task<void> receive(Local::socket& peer, std::string& out, bool& done) {
    auto [ec, n] = co_await asio::async_read(peer, asio::dynamic_buffer(out), net::use);
    done = true;
}

// One answer from the front of answers, parsed as a client would, and
// taken off.
void checkAnswer(std::string_view& answers, bool head, bool& closes) {
    bh::response_parser<bh::string_body> p;
    p.skip(head);
    p.eager(true);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    std::size_t used = p.put(asio::buffer(answers.data(), answers.size()), ec);
    if (!ec && !p.is_done()) {
        p.put_eof(ec);
        used = answers.size();
    }
    if (ec || !p.is_done()) fuzz::fail("answer does not parse: " + ec.message(), answers);
    std::string_view answer = answers.substr(0, used);
    if (p.get()[bh::field::date].empty()) fuzz::fail("answer without Date", answer);
    if (p.get().result_int() < 100 || p.get().result_int() > 599) fuzz::fail("status out of range", answer);
    std::string_view header = answer.substr(0, answer.find("\r\n\r\n"));
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r')) fuzz::fail("bare LF in the header", answer);
        if (header[i] == '\r' && (i + 1 >= header.size() || header[i + 1] != '\n'))
            fuzz::fail("bare CR in the header", answer);
    }
    closes = !p.keep_alive();
    answers.remove_prefix(used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service service;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // The server's end of the pair is taken as a TCP socket: its code reads,
    // writes and closes it as it does a client's connection.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fail("no socket pair", "");
    http::Conn::Socket server(service.io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    Local::socket peer(service.io);
    peer.assign(Local(), fds[1]);

    std::string out;
    bool served = false, received = false;
    service.methods.clear();
    service.serving.closed = [&served] { served = true; };
    // Held by the static service, not by the connection.
    http::serveConnection(std::shared_ptr<const http::Serving>(std::shared_ptr<void>(), &service.serving), service.loop,
                          std::move(server));
    asio::co_spawn(service.io, send(peer, input), asio::detached);
    asio::co_spawn(service.io, receive(peer, out, received), asio::detached);
    service.io.restart();
    service.io.run();
    if (!served || !received) fuzz::fail("the connection did not end", input);

    // The answers of the requests handed to the handler, in order; then at
    // most one the server gave on its own, refusing the next request.
    std::string_view answers = out;
    bool closes = false;
    for (std::size_t i = 0; !answers.empty() && !closes; ++i) {
        // An interim answer precedes the final one of a body awaited.
        while (answers.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) answers.remove_prefix(25);
        if (answers.empty()) break;
        bool handled = i < service.methods.size();
        checkAnswer(answers, handled && service.methods[i] == "HEAD", closes);
        if (!handled && !closes) fuzz::fail("the server's own answer keeps the connection", out);
        if (!handled) break;
    }
    if (!answers.empty()) fuzz::fail("bytes after the last answer", answers);
    return 0;
}
