#pragma once
// The HTTP/1.1 client for the service's calls to its identity provider:
// http:// and https:// by the address's scheme, idle connections kept for
// reuse, redirects followed where that is safe (http/follow_redirects.hpp).
//
// TLS verifies the peer against OpenSSL's default trust store (so
// SSL_CERT_FILE and SSL_CERT_DIR apply, read when the client is made) and
// checks the certificate's names against the address's host. The store is
// loaded on a thread of the client's own as it is made; an https request
// that comes sooner waits for it.

#include <chrono>
#include <memory>

#include "http/message.hpp"
#include "net/task.hpp"

namespace http {

// Connection set-up is always bounded; the whole of a request only when
// total is set.
struct ClientLimits {
    std::chrono::milliseconds connect{30'000};    // name resolution and TCP connect together
    std::chrono::milliseconds handshake{10'000};  // the TLS handshake
    // From sending a request to the end of its answer's body, redirects
    // included; zero: no limit.
    std::chrono::milliseconds total{0};
    // A peer that falls silent (gone, or behind a partition) is given up on
    // after about this long, whether its connection idles in the pool or
    // waits on an answer: TCP keepalives and TCP_USER_TIMEOUT; zero: the
    // kernel's retransmissions decide.
    std::chrono::seconds deadPeer{30};
};

// A handle on one connection pool: copies share the pool, and any number of
// requests may run at once on one io_context, from any of its threads. The
// pool's sockets belong to the io_context the requests run on, so the last
// handle must go before that io_context does.
class Client {
public:
    explicit Client(ClientLimits limits = {});

    // Sends the request and reads its answer, following at most 10
    // consecutive requests through redirects (301, 302 and 303 go on as
    // GET without a body; 307 and 308 keep the method and body; none from
    // https to http, no body and no credentials to another origin). A
    // request that gets no answer, or whose answer is not complete within
    // limits.total ("timed out after 30s"), fails with `Post "url": cause`,
    // the method word of the first request and the address that failed.
    net::Task<ClientResult> send(ClientRequest request) const;

    // send, as the RoundTrip that callers are given; it keeps the pool alive.
    RoundTrip roundTrip() const;

private:
    struct Pool;
    std::shared_ptr<Pool> pool_;
};

}  // namespace http
