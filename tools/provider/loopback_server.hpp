#pragma once
// An HTTP/1.1 server on 127.0.0.1 only, plain or TLS (with a certificate
// from a test CA), served on threads of its own. It answers each request
// as a function says, including answers that are late, cut short or
// missing, and records what it received for the tests that ask.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace provider {

// One request as it reached the server.
struct Received {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target up to "?", still escaped
    std::string query;   // after "?", still escaped
    http::Headers headers;
    std::string body;
    std::string raw;             // every byte of the request as it arrived
    std::size_t connection = 0;  // the accepted connection that carried it, counted from 1
};

// How to answer one request.
struct Reply {
    http::Response response;  // the server adds Date and the framing
    std::chrono::milliseconds delay{0};
    bool close = false;                  // announce Connection: close and close after the answer
    bool hangUp = false;                 // close the connection without answering
    std::optional<std::size_t> cutBody;  // send the headers and this many bytes of the body, then close
    // More of the body, made as it is sent: this many copies of padByte
    // after the body, so that an answer may be far larger than the server
    // holds. The length is announced and the connection closed after it.
    std::size_t padding = 0;
    char padByte = ' ';
};

// Called on the server's threads: one request at a time with one thread,
// at the same time from several with more.
using ReplyFunc = std::function<Reply(const Received&)>;

struct ServeOptions {
    std::uint16_t port = 0;  // 0: any free port
    // The IPv4 address listened on: loopback, unless a test network of
    // namespaces gives the server a host of its own.
    std::string address = "127.0.0.1";
    // Keep every request for received(); a long-running server turns it off.
    bool record = true;
    bool tls = false;
    // The server certificate's names, used with tls.
    std::vector<std::string> certNames{"127.0.0.1", "localhost"};
    // Threads that run the one event loop: more for a load test, where one
    // thread would be the bound of the service it answers.
    unsigned threads = 1;
};

class LoopbackServer {
public:
    static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(ReplyFunc reply,
                                                                             ServeOptions options = {});
    ~LoopbackServer();  // stops serving, removes the certificate files

    std::uint16_t port() const;
    std::string baseUrl() const;  // "http://127.0.0.1:port" or "https://...", with the address listened on
    // With tls: the PEM file of the CA that issued the server's certificate.
    std::string caFile() const;

    std::vector<Received> received() const;  // in the order they arrived; empty unless recording
    std::size_t connections() const;         // accepted so far

    struct State;

private:
    explicit LoopbackServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace provider
