#pragma once
// One PostgreSQL connection driven by the io_context: libpq in
// non-blocking mode, its socket watched by Asio, so no libpq call ever
// waits on the network.

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "net/task.hpp"
#include "orm/db.hpp"
#include "orm/dsn.hpp"

namespace orm {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

class Conn {
public:
    // Tries every address of every host the settings name, in order; the
    // error lists each attempt's cause.
    static net::Task<std::expected<std::unique_ptr<Conn>, Error>> connect(boost::asio::any_io_executor ex,
                                                                          const Settings& settings,
                                                                          Statements statements = Statements::Named);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // A statement over the simple query protocol.
    net::Task<std::expected<PgResult, Error>> simple(const char* sql);
    // A statement with text parameters over the extended protocol, in the
    // form the connection was opened with.
    net::Task<std::expected<PgResult, Error>> prepared(const std::string& sql, std::span<const Value> params);

    // Whether the idle connection still works, judged from what the server
    // sent while it was idle, without waiting.
    bool alive();
    // Whether its socket is watched by the loop of ex.
    bool on(const boost::asio::any_io_executor& ex);
    // Watches the socket from the loop of ex from now on; false when the
    // socket cannot be watched there, which leaves the connection unusable.
    bool moveTo(const boost::asio::any_io_executor& ex);

    // Whether the connection may go back to the pool.
    bool reusable() const;

    std::chrono::steady_clock::time_point idleSince{};

    // Where one attempt goes: the host as configured, and the address
    // looked up for it.
    struct Target {
        std::string host, port, hostaddr;
    };

private:
    // One connection attempt to one address; the error is its cause.
    static net::Task<std::expected<std::unique_ptr<Conn>, std::string>> attempt(boost::asio::any_io_executor ex,
                                                                                const Settings& settings,
                                                                                const Target& target);
    Conn(PGconn* pg, boost::asio::posix::stream_descriptor socket);
    static void onNotice(void* self, const PGresult* notice);
    net::Task<std::expected<PgResult, Error>> finish();
    Error lost();

    PGconn* pg_;
    // Watches a duplicate of libpq's socket: libpq closes its own socket
    // when the server goes away, and the duplicate keeps that number from
    // being reused by another connection before Asio lets go of it.
    boost::asio::posix::stream_descriptor socket_;
    Statements form_ = Statements::Named;
    // Named statements prepared on this connection, by their text.
    std::unordered_map<std::string, std::string> statements_;
    bool broken_ = false;
};

// Whether the calling coroutine was cancelled (a deadline ran out): steps
// that would start new network work stop then, so an abandoned operation
// does not go on trying the next connection or address.
net::Task<bool> callerCancelled();

// How far a failed connection attempt got.
enum class Stage { Setup, Dialling, Connected };

// One attempt's cause from libpq's message for a failed connection:
// "server error: ..." when the server refused; otherwise "invalid
// settings: ...", "dial error: ..." or "connection error: ..." by stage.
std::string connectCause(std::string_view libpqMessage, Stage stage);

}  // namespace orm
