// Raw bytes of one client connection, read the way the server reads them:
// requests parsed one after another with the server's limits, refused or
// routed through the service's own routes, and answered. Every answer must
// be one well-framed HTTP message whose header lines hold no stray CR or LF.

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "http/server.hpp"
#include "internal/handlers/initHandler.hpp"
#include "internal/router/indexRoutes.hpp"

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

[[noreturn]] void fail(std::string_view why, std::string_view answer) {
    std::fprintf(stderr, "%.*s\n--- answer ---\n%.*s\n", static_cast<int>(why.size()), why.data(),
                 static_cast<int>(answer.size()), answer.data());
    std::abort();
}

// The service with no database and endpoints that fail before any I/O, so
// that a callback with a matching state ends at the token exchange.
struct Service {
    asio::io_context io;
    std::shared_ptr<const http::ServeMux> mux;
    Service() {
        configs::Config cfg;
        cfg.OAUTH_REDIRECT_URL = "http://localhost:8080/api/auth/google/callback";
        cfg.GOOGLE_AUTH_URL = "https://accounts.example/o/oauth2/auth";
        cfg.GOOGLE_TOKEN_URL = "fuzz://token.example/token";
        cfg.GOOGLE_USERINFO_URL = "fuzz://api.example/oauth2/v2/userinfo";
        mux = router::RegisterRoutes(handlers::NewHandler(nullptr, cfg));
    }
    http::Response serve(const http::Request& r) {
        http::Response w;
        bool done = false;
        asio::co_spawn(io, mux->serve(r, w), [&](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            done = true;
        });
        io.restart();
        io.run();
        if (!done) fail("the handler did not finish", "");
        return w;
    }
};

// Parses the answer the way a client would: exactly one complete message.
void checkAnswer(std::string_view answer, bool head) {
    bh::response_parser<bh::string_body> p;
    p.skip(head);
    p.eager(true);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    std::size_t used = p.put(asio::buffer(answer.data(), answer.size()), ec);
    if (!ec && !p.is_done()) p.put_eof(ec);
    if (ec || !p.is_done()) fail("answer does not parse: " + ec.message(), answer);
    if (used != answer.size()) fail("bytes after the answer", answer);
    if (p.get()[bh::field::date].empty()) fail("answer without Date", answer);
    std::string_view head_part = answer.substr(0, answer.find("\r\n\r\n"));
    for (std::size_t i = 0; i < head_part.size(); ++i) {
        if (head_part[i] == '\n' && (i == 0 || head_part[i - 1] != '\r')) fail("bare LF in the header", answer);
        if (head_part[i] == '\r' && (i + 1 >= head_part.size() || head_part[i + 1] != '\n'))
            fail("bare CR in the header", answer);
    }
}

std::string refusal(int status, std::string_view detail) {
    http::Request r;
    http::Response w;
    std::string text = std::to_string(status) + " " + std::string(http::statusText(status));
    if (!detail.empty()) text.append(": ").append(detail);
    http::Error(w, text, status);
    bool keepAlive = false;
    return http::serializeResponse(r, w, keepAlive);
}

bool isParseError(const boost::system::error_code& ec) {
    return ec.category() == bh::make_error_code(bh::error::bad_method).category() && ec != bh::error::need_more &&
           ec != bh::error::partial_message && ec != bh::error::end_of_stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service service;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        http::RequestParser parser(http::kMaxHeaderBytes, http::kMaxBodyBytes);
        boost::system::error_code ec;
        // The header first, then the body, as the server's two reads do.
        while (!ec && !parser.is_done() && !input.empty()) {
            std::size_t used = parser.feed(asio::buffer(input.data(), input.size()), ec);
            input.remove_prefix(used);
            if (ec == bh::error::need_more) {
                if (input.empty()) return 0;  // the peer stops mid-request: no answer
                ec = {};
            }
            if (!ec && used == 0 && !parser.is_done()) return 0;
        }
        if (!ec && !parser.is_done()) return 0;
        if (ec) {
            int status = ec == bh::error::header_limit ? 431
                         : ec == bh::error::body_limit ? 413
                         : isParseError(ec)            ? 400
                                                       : 0;
            if (status) checkAnswer(refusal(status, ""), false);
            return 0;
        }

        http::Request& req = parser.request();
        std::size_t hosts = req.headers.values("Host").size();
        if (!http::setTarget(req, std::move(req.target)) || hosts > 1 || (hosts == 0 && req.version >= 11)) {
            checkAnswer(refusal(400, "malformed request"), false);
            return 0;
        }
        http::Response res = service.serve(req);
        if (res.status < 100 || res.status > 599) fail("status out of range", std::to_string(res.status));
        bool keepAlive = true;
        std::string answer = http::serializeResponse(req, res, keepAlive);
        checkAnswer(answer, req.method == "HEAD");
        if (!keepAlive) return 0;
    }
    return 0;
}
