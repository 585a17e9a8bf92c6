/*
 * Runs statements on one PostgreSQL connection without blocking its loop. simple and prepared send
 * one statement and end in finish, which flushes what libpq holds and lets collect read the
 * results; pipeline sends all its statements before it reads any answer, and matches the answers
 * by the order of sending. They share broken_, which is never cleared once set and makes alive and
 * reusable answer false. Nothing here locks, and results carry no mark of their statement, so one
 * call must end before the next begins.
 */
#include "orm/conn.hpp"

#include <unistd.h>

#include <utility>
#include <vector>

#include "net/loops.hpp"
#include "orm/connect.hpp"
#include "orm/pg_errors.hpp"
#include "orm/statement.hpp"

namespace orm {

Conn::Conn(PgConn pg, pq::Socket socket, Statements form)
    : pg_(std::move(pg)), socket_(std::move(socket)), form_(form) {
    // libpq keeps this pointer, so the object must not change its address; it is therefore not
    // copyable and is handed out by unique_ptr. This replaces the receiver that was set while
    // connecting.
    PQsetNoticeReceiver(pg_.get(), &Conn::onNotice, this);
}

net::Task<std::expected<std::unique_ptr<Conn>, Error>> Conn::connect(net::Executor ex, const Settings& settings,
                                                                     Statements statements) {
    auto made = co_await dial(std::move(ex), settings);
    if (!made) co_return std::unexpected(std::move(made.error()));
    // The constructor is private, which make_unique could not reach.
    co_return std::unique_ptr<Conn>(new Conn(std::move(made->pg), std::move(made->socket), statements));
}

// The server's farewell to an idle connection reaches libpq outside any
// statement, which hands it to the notice receiver.
void Conn::onNotice(void* self, const PGresult* notice) {
    // Runs inside libpq calls, such as PQisBusy in alive. Notices that do not end the session are
    // dropped.
    if (endsSession(PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED),
                    PQresultErrorField(notice, PG_DIAG_SQLSTATE))) {
        static_cast<Conn*>(self)->broken_ = true;
    }
}

// The order matters: PQconsumeInput takes in what has arrived without waiting, PQisBusy parses it,
// and only then are broken_ and the status looked at again, since both may have changed on the
// way.
bool Conn::alive() {
    if (broken_ || PQstatus(pg_.get()) != CONNECTION_OK) return false;
    if (PQconsumeInput(pg_.get()) == 0) return false;
    PQisBusy(pg_.get());  // parses what arrived, so a farewell reaches onNotice
    return !broken_ && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
}

bool Conn::on(const net::Executor& ex) {
    return net::sameLoop(socket_.get_executor(), ex);
}

bool Conn::moveTo(const net::Executor& ex) {
    if (on(ex)) return true;
    boost::system::error_code ec;
    pq::Socket moved(ex);
    // release gives up ownership, so from here until assign succeeds the descriptor belongs to fd
    // alone and must be closed by hand on failure. It is the duplicate; libpq's own socket stays
    // with pg_.
    int fd = socket_.release();
    moved.assign(fd, ec);
    if (ec) {
        ::close(fd);
        broken_ = true;
        return false;
    }
    socket_ = std::move(moved);
    return true;
}

// Reads nothing from the socket, unlike alive. Asking for an idle transaction status keeps a
// connection with an open or failed transaction, or a statement still under way, out of the pool.
bool Conn::reusable() const {
    return !broken_ && PQstatus(pg_.get()) == CONNECTION_OK && PQtransactionStatus(pg_.get()) == PQTRANS_IDLE;
}

// Names run "orm_1", "orm_2" and so on. The count only grows, so a name whose preparation failed
// is not given out again.
std::string Conn::nextName() {
    return "orm_" + std::to_string(++named_);
}

std::unexpected<Error> Conn::broke(Error error) {
    broken_ = true;
    return std::unexpected(std::move(error));
}

net::Task<std::expected<PgResult, Error>> Conn::simple(const char* sql) {
    if (auto sent = pq::sendQuery(pg_.get(), sql); !sent) co_return broke(std::move(sent.error()));
    co_return co_await finish();
}

namespace {

// The parameters as libpq takes them: texts, null for SQL NULL. The
// pointers stay valid when the whole is moved, as the texts' buffer does.
struct WireParams {
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
};

std::expected<WireParams, Error> wireParams(std::span<const Value> params) {
    WireParams wire;
    wire.texts.reserve(params.size());
    for (const Value& v : params) wire.texts.push_back(wireText(v));
    // Pointers are taken only once every text is in place: a growing vector would move its
    // strings, and short ones keep their characters inside the string object.
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Text parameters end at the first NUL; refuse rather than cut.
        if (wire.texts[i].find('\0') != std::string::npos) {
            // Counted from 1 as in SQL, so params[0] is reported as $1.
            return std::unexpected(Error{"parameter $" + std::to_string(i + 1) + " holds a NUL byte"});
        }
        // A null pointer means SQL NULL, while an empty text stays an empty string.
        wire.ptrs.push_back(std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : wire.texts[i].c_str());
    }
    return wire;
}

// collect does not count this status as an error, so a statement the server skipped arrives
// looking like a result and has to be told apart here.
bool aborted(const std::expected<PgResult, Error>& r) {
    return r && PQresultStatus(r->get()) == PGRES_PIPELINE_ABORTED;
}

}  // namespace

net::Task<std::expected<PgResult, Error>> Conn::prepared(const std::string& sql, std::span<const Value> params) {
    // Checked before anything is sent, so a refused parameter leaves the connection usable.
    auto wire = wireParams(params);
    if (!wire) co_return std::unexpected(std::move(wire.error()));
    const std::vector<const char*>& ptrs = wire->ptrs;

    if (form_ == Statements::Unnamed) {
        if (auto sent = pq::sendQueryParams(pg_.get(), sql.c_str(), ptrs); !sent) {
            co_return broke(std::move(sent.error()));
        }
        co_return co_await finish();
    }
    // The key is the exact text. The first use costs two round trips, one to prepare and one to
    // run; later uses cost one.
    auto known = statements_.find(sql);
    if (known == statements_.end()) {
        std::string name = nextName();
        if (auto sent = pq::sendPrepare(pg_.get(), name.c_str(), sql.c_str()); !sent) {
            co_return broke(std::move(sent.error()));
        }
        auto done = co_await finish();
        // A failed preparation is not remembered, so the next use tries again under a new name.
        if (!done) co_return done;
        known = statements_.emplace(sql, std::move(name)).first;
    }
    if (auto sent = pq::sendQueryPrepared(pg_.get(), known->second.c_str(), ptrs); !sent) {
        co_return broke(std::move(sent.error()));
    }
    co_return co_await finish();
}

net::Task<std::vector<std::expected<PgResult, Error>>> Conn::pipeline(std::span<const Statement> statements) {
    std::vector<std::expected<PgResult, Error>> results;
    results.reserve(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) results.emplace_back(std::unexpected(ErrNotRun));
    std::vector<WireParams> wire;
    wire.reserve(statements.size());
    // All parameters are checked before pipeline mode begins. One bad parameter stops the whole
    // call: its statement gets the error, the others stay ErrNotRun.
    for (std::size_t i = 0; i < statements.size(); ++i) {
        auto w = wireParams(statements[i].params);
        if (!w) {
            results[i] = std::unexpected(std::move(w.error()));
            co_return results;
        }
        wire.push_back(std::move(*w));
    }
    // For failures while sending: no answer has been read yet, so every statement gets the same
    // error.
    auto failAll = [&](const Error& e) {
        broken_ = true;
        for (auto& r : results) r = std::unexpected(e);
        return std::move(results);
    };

    // What goes out, in order: each statement's execution, after its
    // preparation where it needs one (which gives its name), and the syncs
    // that end the transactions.
    struct Queued {
        std::size_t statement;
        std::string preparing;  // empty: the execution
        bool sync = false;
    };
    // Kept in the order of sending, which is the order libpq returns the results in.
    std::vector<Queued> queued;
    PGconn* pg = pg_.get();
    auto sync = [&] {
        queued.push_back({0, {}, true});
        return pq::pipelineSync(pg);
    };
    if (auto entered = pq::enterPipeline(pg); !entered) co_return failAll(entered.error());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const std::string& sql = statements[i].sql;
        // Closes the transaction of the statements before, unless there are none or a sync has
        // just done so. For A, B alone and C the queue is A, sync, B, sync, C, sync.
        if (statements[i].alone && !queued.empty() && !queued.back().sync) {
            if (auto synced = sync(); !synced) co_return failAll(synced.error());
        }
        Result sent;
        if (form_ == Statements::Unnamed) {
            sent = pq::sendQueryParams(pg, sql.c_str(), wire[i].ptrs);
        } else {
            std::string name;
            // statements_ is filled only when answers are read, so a new text that occurs twice in
            // one pipeline is prepared under two names, and the first is remembered.
            if (auto known = statements_.find(sql); known != statements_.end()) {
                name = known->second;
            } else {
                name = nextName();
                sent = pq::sendPrepare(pg, name.c_str(), sql.c_str());
                queued.push_back({i, name});
            }
            if (sent) sent = pq::sendQueryPrepared(pg, name.c_str(), wire[i].ptrs);
        }
        if (!sent) co_return failAll(sent.error());
        queued.push_back({i, {}});
        if (statements[i].alone && i + 1 < statements.size()) {
            if (auto synced = sync(); !synced) co_return failAll(synced.error());
        }
    }
    if (auto synced = sync(); !synced) co_return failAll(synced.error());
    if (auto flushed = co_await pq::flush(pg, socket_); !flushed) co_return failAll(flushed.error());

    // Marks the statements whose result is final.
    std::vector<bool> decided(statements.size(), false);
    // Whatever was not answered is not known to have run: each fails as
    // the connection did.
    auto failUndecided = [&] {
        broken_ = true;
        const Error gone = pq::lost(pg);
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!decided[i]) results[i] = std::unexpected(gone);
        }
        return std::move(results);
    };
    bool first = true;
    for (const Queued& q : queued) {
        if (q.sync) {
            // A sync's own result ends its transaction; after the last,
            // the connection leaves pipeline mode for the statements after
            // it.
            auto read = co_await pq::consume(pg, socket_, std::exchange(first, false));
            // A sync yields a single result with no null after it, so collect, which reads up to a
            // null, would not fit here.
            const PgResult synced = read ? pq::getResult(pg) : PgResult{};
            if (!synced || PQresultStatus(synced.get()) != PGRES_PIPELINE_SYNC) {
                broken_ = true;
                break;
            }
            continue;
        }
        auto got = co_await collect(std::exchange(first, false));
        // When a preparation failed, its execution still has an answer in the queue. It is read to
        // keep the order, but the preparation's error stands.
        if (!decided[q.statement]) {
            if (!got) {
                results[q.statement] = std::unexpected(std::move(got.error()));
                decided[q.statement] = true;
            } else if (!q.preparing.empty()) {
                // Remembered even if a later statement fails, since a prepared statement outlives
                // the rollback of its transaction. A skipped preparation does not exist on the
                // server.
                if (!aborted(got)) statements_.emplace(statements[q.statement].sql, q.preparing);
            } else {
                // A skipped statement keeps its ErrNotRun.
                if (!aborted(got)) results[q.statement] = std::move(got);
                decided[q.statement] = true;
            }
        }
        if (PQstatus(pg) != CONNECTION_OK) co_return failUndecided();
    }
    // libpq leaves pipeline mode only when every result has been read. Statements already decided
    // keep their results even if this fails.
    if (broken_ || !pq::exitPipeline(pg)) co_return failUndecided();
    co_return results;
}

// Sends what libpq holds, then collects the results of the one statement
// sent.
net::Task<std::expected<PgResult, Error>> Conn::finish() {
    if (auto flushed = co_await pq::flush(pg_.get(), socket_); !flushed) co_return broke(std::move(flushed.error()));
    co_return co_await collect(true);
}

net::Task<std::expected<PgResult, Error>> Conn::collect(bool justSent) {
    PgResult kept, failed;
    // Reads on after an error up to the null, or the leftovers would be taken for the next
    // statement's answer.
    for (;; justSent = false) {
        if (auto read = co_await pq::consume(pg_.get(), socket_, justSent); !read) {
            co_return broke(std::move(read.error()));
        }
        PgResult r = pq::getResult(pg_.get());
        if (!r) break;
        ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
            if (!failed) failed = std::move(r);
        } else {
            kept = std::move(r);
        }
    }
    // A server error alone leaves the connection usable; only a lost connection marks it broken,
    // and the statement still reports the server's own error if one came.
    if (PQstatus(pg_.get()) != CONNECTION_OK) broken_ = true;
    if (failed) co_return std::unexpected(resultError(failed.get()));
    if (!kept) co_return broke(pq::lost(pg_.get()));
    co_return kept;
}

}  // namespace orm
