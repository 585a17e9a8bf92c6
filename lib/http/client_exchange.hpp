#pragma once
// One request on one connection: the request's bytes written, its answer
// read, on any stream (a socket, a TLS stream, bytes in memory), so that
// what the client makes of a peer's bytes can be driven without a peer.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "http/message.hpp"
#include "net/task.hpp"

namespace http {

inline constexpr std::uint32_t kMaxResponseHeaderBytes = 1u << 20;

// What one request on one connection came to.
struct Outcome {
    ClientResult result;
    bool answered = false;  // some bytes of an answer arrived
    std::size_t written = 0;
    bool reusable = false;
};

inline bool isEof(const boost::system::error_code& ec) {
    namespace bh = boost::beast::http;
    return ec == bh::error::end_of_stream || ec == bh::error::partial_message || ec == boost::asio::error::eof ||
           ec == boost::asio::ssl::error::stream_truncated;
}

inline std::string headerError(const boost::system::error_code& ec, bool answered) {
    namespace bh = boost::beast::http;
    if (ec == bh::error::header_limit)
        return "server response headers exceeded " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
    if (isEof(ec)) return answered ? "unexpected EOF" : "server closed the connection before answering";
    if (ec.category() == bh::make_error_code(bh::error::bad_version).category())
        return "malformed HTTP response: " + ec.message();
    return "read: " + ec.message();
}

// Writes wire and reads the answer (after any interim ones) into buffer,
// the body through window, at most bodyLimit bytes of it kept; head: the
// answer to a HEAD, which has no body.
template <class Stream>
net::Task<Outcome> exchangeOn(Stream& stream, boost::beast::flat_buffer& buffer, std::span<char> window,
                              const std::string& wire, bool head, std::size_t bodyLimit) {
    namespace asio = boost::asio;
    namespace bh = boost::beast::http;
    Outcome out;
    boost::system::error_code wec;
    // A plain socket usually takes a whole request at once: sent here,
    // without an operation queued on the loop; only what it leaves waits.
    if constexpr (requires { stream.non_blocking(); }) {
        if (!stream.non_blocking()) stream.non_blocking(true, wec);
        if (!wec) out.written = stream.write_some(asio::buffer(wire), wec);
        if (wec == asio::error::would_block) wec = {};
    }
    if (!wec && out.written < wire.size()) {
        std::size_t rest = 0;
        std::tie(wec, rest) = co_await asio::async_write(stream, asio::buffer(wire) + out.written, net::use);
        out.written += rest;
    }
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
        auto [ec, n] = co_await bh::async_read_header(stream, buffer, *parser, net::use);
        out.answered = out.answered || parser->got_some();
        if (ec) {
            out.result = std::unexpected(headerError(ec, out.answered));
            co_return out;
        }
        // Three digits, as the parser takes them.
        const auto status = static_cast<int>(parser->get().result_int());
        if (status < 100 || status >= 200 || status == 101) break;
        // An interim answer (100 Continue, 103 Early Hints): the real one follows.
    }

    auto& msg = parser->get();
    ClientResponse res;
    res.status = static_cast<int>(msg.result_int());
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
            std::tie(ec, std::ignore) = co_await bh::async_read(stream, buffer, *parser, net::use);
        }
        if (ec == bh::error::need_buffer) ec = {};
        std::size_t got = window.size() - msg.body().size;
        std::size_t room = bodyLimit - res.body.size();
        res.body.append(window.data(), std::min(got, room));
        if (got > room) {
            cut = true;  // the rest is left unread and the connection dropped
            break;
        }
        if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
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

}  // namespace http
