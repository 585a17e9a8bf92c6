#pragma once
// What the tests of the HTTP client share: a loopback server that answers
// by a function, plain-text answers, and a client with two loops to run it
// on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/client_request.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"

// The client's tests are written in this namespace, where these names
// stand for themselves.
namespace clienttest {

using namespace std::chrono_literals;
using fakes::LoopbackServer;
using fakes::Received;
using fakes::Reply;
using testsupport::clientRequest;
namespace asio = boost::asio;

// A 200 answer (or status) in plain text.
inline Reply text(std::string body, int status = 200) {
    Reply r;
    r.response.status = status;
    r.response.headers.set("Content-Type", "text/plain");
    r.response.body = std::move(body);
    return r;
}

// A loopback server that answers by reply; null, failing the test, when
// it cannot start.
inline std::unique_ptr<LoopbackServer> serve(fakes::ReplyFunc reply, fakes::ServeOptions options = {}) {
    auto server = LoopbackServer::start(std::move(reply), std::move(options));
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// A client with the loop its requests run on, and a second loop.
struct ClientTest : ::testing::Test {
    asio::io_context io, otherLoop;
    http::Client client;  // after the loops: pooled sockets go before their io_context

    http::ClientResult fetch(http::ClientRequest req) { return testsupport::run(io, client.send(std::move(req))); }

    // GET base + "/n/0" and onwards, count of them, all started at once
    // and dealt in turn to two loops, each run by a thread of its own as the
    // service's are; the results in order, each ready or not.
    std::vector<std::future<http::ClientResult>> fetchAtOnce(const std::string& base, int count) {
        std::vector<std::future<http::ClientResult>> results;
        for (int i = 0; i < count; ++i)
            results.push_back(asio::co_spawn(i % 2 == 0 ? io : otherLoop,
                                             client.send(clientRequest("GET", base + "/n/" + std::to_string(i))),
                                             asio::use_future));
        io.restart();
        otherLoop.restart();
        // Bounds for a client that never answers; done sooner, they end sooner.
        std::thread second([&] { otherLoop.run_for(60s); });
        io.run_for(60s);
        second.join();
        return results;
    }
};

}  // namespace clienttest
