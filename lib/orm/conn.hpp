#pragma once
// One PostgreSQL connection driven by the io_context: the statements sent
// on it, the named statements prepared on it, and whether it may be used
// again.

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/task.hpp"
#include "orm/cancelled.hpp"
#include "orm/db.hpp"
#include "orm/dsn.hpp"
#include "orm/pq.hpp"

namespace orm {

class Conn {
public:
    // Tries every address of every host the settings name, in order; the
    // error lists each attempt's cause.
    static net::Task<std::expected<std::unique_ptr<Conn>, Error>> connect(net::Executor ex, const Settings& settings,
                                                                          Statements statements = Statements::Named);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // A statement over the simple query protocol.
    net::Task<std::expected<PgResult, Error>> simple(const char* sql);
    // A statement with text parameters over the extended protocol, in the
    // form the connection was opened with.
    net::Task<std::expected<PgResult, Error>> prepared(const std::string& sql, std::span<const Value> params);

    // One statement of a pipeline, with its parameters; alone: in a
    // transaction of its own.
    struct Statement {
        const std::string& sql;
        std::span<const Value> params;
        bool alone = false;
    };
    // The statements sent together and answered in one round trip (libpq's
    // pipeline mode), in the form the connection was opened with. The
    // server runs those between two that are alone as one implicit
    // transaction: the first that fails undoes those before it, and those
    // after it up to the transaction's end are not run (ErrNotRun). One
    // result for each, in order.
    net::Task<std::vector<std::expected<PgResult, Error>>> pipeline(std::span<const Statement> statements);

    // Whether the idle connection still works, judged from what the server
    // sent while it was idle, without waiting.
    bool alive();
    // Whether its socket is watched by the loop of ex.
    bool on(const net::Executor& ex);
    // Watches the socket from the loop of ex from now on; false when the
    // socket cannot be watched there, which leaves the connection unusable.
    bool moveTo(const net::Executor& ex);

    // Whether the connection may go back to the pool.
    bool reusable() const;

    std::chrono::steady_clock::time_point idleSince{};

private:
    Conn(PgConn pg, pq::Socket socket, Statements form);
    static void onNotice(void* self, const PGresult* notice);
    net::Task<std::expected<PgResult, Error>> finish();
    // Reads the results of the next statement sent, up to libpq's null:
    // the first error if there was one, else the last result.
    net::Task<std::expected<PgResult, Error>> collect(bool justSent);
    // Marks the connection unusable; its error as the statement's.
    std::unexpected<Error> broke(Error error);

    // Declared first, so the watch on the socket closes before libpq does.
    PgConn pg_;
    // Watches a duplicate of libpq's socket; see pq::watch.
    pq::Socket socket_;
    Statements form_ = Statements::Named;
    // Named statements prepared on this connection, by their text, and
    // how many names were given out.
    std::unordered_map<std::string, std::string> statements_;
    std::size_t named_ = 0;
    std::string nextName();
    bool broken_ = false;
};

}  // namespace orm
