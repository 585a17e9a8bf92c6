// The client's reading of an answer, on any bytes a peer may send: the
// first byte picks a HEAD request and the body limit, the rest is what the
// peer sent before closing the connection.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "http/client_exchange.hpp"

namespace {

using fuzz::fail;

constexpr std::size_t kWindowBytes = 64;  // small, so that bodies take many turns

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    const bool head = (data[0] & 1) != 0;
    const std::size_t bodyLimit = std::size_t{1} << (data[0] >> 1 & 15);
    std::string_view in = all.substr(1);

    boost::asio::io_context io;
    boost::beast::test::stream stream(io), peer(io);
    stream.connect(peer);
    stream.append(in);
    peer.close();
    boost::beast::flat_buffer buffer;
    auto window = std::make_unique<char[]>(kWindowBytes);
    const std::string wire = head ? "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" : "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    std::optional<http::Outcome> outcome;
    boost::asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
            outcome = co_await http::exchangeOn(stream, buffer, std::span<char>(window.get(), kWindowBytes), wire, head,
                                                bodyLimit);
        },
        boost::asio::detached);
    io.run();

    if (!outcome) fail("the exchange did not end on bytes that end", all);
    if (outcome->written != wire.size()) fail("the request was not written whole", all);
    if (!outcome->result) {
        if (outcome->reusable) fail("a failed exchange keeps its connection", all);
        if (outcome->result.error().empty()) fail("a failure without a reason", all);
        return 0;
    }
    const auto& res = *outcome->result;
    // Three digits; an interim answer is read past, 101 ends the exchange.
    if (res.status > 999 || (res.status >= 100 && res.status < 200 && res.status != 101))
        fail("an interim or impossible status is the answer", all);
    if (res.body.size() > bodyLimit) fail("the body passed its limit", all);
    if (head && !res.body.empty()) fail("an answer to HEAD has a body", all);
    if (outcome->reusable && !res.bodyError.empty()) fail("a connection kept after a broken body", all);
    // The peer closed: nothing after the answer is left to keep the connection for.
    if (outcome->reusable && buffer.size() != 0) fail("a connection kept with unread bytes", all);
    return 0;
}
