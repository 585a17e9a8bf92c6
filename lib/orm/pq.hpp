#pragma once
// libpq in non-blocking mode on the event loop: one thin function per
// libpq call that may have to wait, waiting on the socket with Asio, so no
// libpq call ever waits on the network. Each gives its error as a value.

#include <libpq-fe.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "net/task.hpp"
#include "orm/error.hpp"

namespace orm {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;

namespace pq {

// Bound to the loop's own executor, as every IO object the statements await.
using Socket = boost::asio::posix::basic_stream_descriptor<net::Executor>;

// Watches a duplicate of fd from now on: libpq closes its own socket when
// the server goes away, and the duplicate keeps that number from being
// reused by another connection before Asio lets go of it.
bool watch(Socket& sock, int fd);

// Starts connecting with the keyword and value lists (each ending in
// nullptr); null when libpq is out of memory. It looks nothing up when
// given a numeric hostaddr or a socket directory, so it does not wait.
PgConn connectStart(const char* const* keys, const char* const* values);

// Polls a connection that was started until it is made, waiting on its
// socket between steps, and leaves sock watching the socket it ends on.
// The error is the attempt's cause.
net::Task<std::expected<void, std::string>> connectPoll(PGconn* pg, Socket& sock);

// The error of a connection that broke: libpq's message, or "connection
// lost" when it has none.
Error lost(PGconn* pg);

// Queue one statement; the error is lost(pg).
Result sendQuery(PGconn* pg, const char* sql);
Result sendQueryParams(PGconn* pg, const char* sql, std::span<const char* const> params);
Result sendPrepare(PGconn* pg, const char* name, const char* sql);
Result sendQueryPrepared(PGconn* pg, const char* name, std::span<const char* const> params);

// Pipeline mode: statements queued one after another go out together and
// are answered in order, the batch ended by a sync. Entering and leaving
// wait for nothing; leaving fails while results are still to be read.
Result enterPipeline(PGconn* pg);
Result exitPipeline(PGconn* pg);
// Ends the batch queued so far: the server runs it as one implicit
// transaction and answers it with a sync result.
Result pipelineSync(PGconn* pg);

// Sends what libpq holds, waiting while the socket is full.
net::Task<Result> flush(PGconn* pg, Socket& sock);

// Reads until libpq holds a whole result, or knows the connection is gone
// (it then hands out the server's last word or its own error as results).
// Right after a statement is sent its answer is not there yet, so
// justSent waits before the first read rather than read in vain; the
// later results of a statement have often come with the first.
net::Task<Result> consume(PGconn* pg, Socket& sock, bool justSent);

// The next result of the statement sent; null when there are no more.
PgResult getResult(PGconn* pg);

}  // namespace pq
}  // namespace orm
