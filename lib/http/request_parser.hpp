#pragma once
// Beast's HTTP/1 parser filling our Request directly: header fields of any
// size up to the header limit (Beast's own field container caps a value at
// 64 KiB and throws beyond), and no second copy of the fields.
// Private to lib/http.

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "escape/escape.hpp"
#include "http/chunked.hpp"
#include "http/message.hpp"

namespace http {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser(std::size_t headerLimit, std::size_t bodyLimit) : headerLimit_(headerLimit) {
        header_limit(static_cast<std::uint32_t>(headerLimit));
        body_limit(bodyLimit);
    }
    Request& request() { return request_; }

    // put, which also notes where the bytes start and counts the header's.
    std::size_t feed(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
        fed_ = static_cast<const char*>(bytes.data());
        bool header = !is_header_done();
        std::size_t used = put(bytes, ec);
        if (header) headerBytes_ += used;
        return used;
    }
    // What the header left of the budget that it shares with the trailer.
    std::size_t trailerRoom() const { return headerLimit_ - headerBytes_; }
    // Header and trailer fields parsed so far.
    std::size_t fields() const { return fields_; }

private:
    using boost::beast::http::basic_parser<true>::put;  // feed instead
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.version = static_cast<unsigned>(version);
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override {
        // A trailer's fields count against the header's budget, a field
        // and its line ("Name: value\r\n") as the parser leaves them.
        if (is_header_done()) {
            trailerBytes_ += name.size() + value.size() + 4;
            if (trailerBytes_ > trailerRoom()) {
                ec = boost::beast::http::error::header_limit;
                return;
            }
        }
        request_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
        ++fields_;
    }
    void on_header_impl(error_code& ec) override {
        // A request whose transfer codings do not end in chunked has a body
        // of unknown length: Beast would take it as none and read its bytes
        // as the next request, which is how requests are smuggled past a
        // proxy that reads it otherwise. Refused, and the connection closed.
        if (!chunked() && request_.headers.has("Transfer-Encoding"))
            ec = boost::beast::http::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        if (length) request_.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(string_view body, error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) override {
        // The line holds the size's digits (leading zeros are allowed)
        // before the extensions; all of it lies in the bytes fed.
        auto before = static_cast<std::size_t>(extensions.data() - fed_);
        std::size_t digits = 0;
        while (digits < before && digits <= kMaxChunkLine &&
               escape::hexValue(extensions.data()[-1 - static_cast<long>(digits)]) >= 0)
            ++digits;
        if (digits + extensions.size() > kMaxChunkLine) ec = boost::beast::http::error::bad_chunk;
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        request_.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Request request_;
    std::size_t headerLimit_;
    std::size_t headerBytes_ = 0;
    std::size_t trailerBytes_ = 0;
    std::size_t fields_ = 0;
    const char* fed_ = nullptr;  // the start of the bytes of the put under way
};

}  // namespace http
