#pragma once
// The database handle: a pool of PostgreSQL connections driven by the
// caller's io_context, the statements the service needs, and the console
// log of failed and slow statements.
//
//     auto db = co_await orm::Open("host=... dbname=...");
//     models::Student s;
//     auto found = co_await (*db)->Where("qel_email = ?", email).First(s);
//     if (!found && found.error().is(orm::ErrRecordNotFound)) ...
//     auto created = co_await (*db)->Create(s);
//     auto gone = co_await (*db)->Raw("DELETE FROM t WHERE k = ?", key).Exec();
//
// Records are any type with a record::Describe specialisation. By
// convention the column "id" is the primary key, a nullable-time column
// "deleted_at" marks soft-deleted rows, and time columns "created_at" and
// "updated_at" are set on insert.
//
// A DB is safe to use from many coroutines on many threads at once. It must
// outlive the operations that use it, and the io_context it was opened on
// must outlive it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "net/task.hpp"
#include "orm/error.hpp"
#include "orm/model.hpp"
#include "orm/value.hpp"
#include "record/record.hpp"

// libpq's result, seen only through pointers here.
struct pg_result;

namespace orm {

class DB;
class Pipeline;

namespace detail {
// Fills the model from the first row of r by column name;
// ErrRecordNotFound when r has no row.
Result fillFirst(const Model& m, const pg_result* r);
// The rows of r, and the model filled from one of them, as fillFirst does.
int rowCount(const pg_result* r);
Result fillRow(const Model& m, const pg_result* r, int row);
// The insert of the model's record, as DB::Create sends it, with the times
// it writes set in the record.
std::pair<std::string, std::vector<Value>> insertOf(const Model& m);
// Fills the model from the row the insert returned, if it returned one.
Result fillInserted(const Model& m, const pg_result* r);
}  // namespace detail

// Whether a statement that finds no row is an error entry of the console
// log. Quiet suits lookups for which no row is the usual answer.
enum class NotFound { Logged, Quiet };

// The pool's connections, for gauges: open (idle or in use) and idle.
struct PoolStats {
    std::size_t open = 0;
    std::size_t idle = 0;
    // Statements that waited for a connection at DB_MAX_OPEN_CONNS, and
    // how long they waited in all.
    std::uint64_t waits = 0;
    double waitedSeconds = 0;
};

// Conditions for a lookup. Each "?" in a condition takes the next argument.
class Query {
public:
    template <class... A>
    Query Where(std::string condition, A&&... args) && {
        conditions_.push_back(std::move(condition));
        (args_.push_back(toValue(std::forward<A>(args))), ...);
        return std::move(*this);
    }

    // Fills dest with the first live row that matches, in primary-key
    // order; ErrRecordNotFound when there is none. dest is left as it was
    // on any error.
    // The task holds its own copy of the query, so it may outlive this one.
    template <class T>
    net::Task<Result> First(T& dest, std::source_location loc = std::source_location::current()) const& {
        return firstInto(*this, dest, loc);
    }
    template <class T>
    net::Task<Result> First(T& dest, std::source_location loc = std::source_location::current()) && {
        return firstInto(std::move(*this), dest, loc);
    }

private:
    friend class DB;
    friend class Pipeline;
    explicit Query(const DB& db) : db_(&db) {}
    // The statement that looks up the first row for the model, and its
    // parameters.
    std::pair<std::string, std::vector<Value>> statement(const detail::Model& model) &&;

    template <class T>
    static net::Task<Result> firstInto(Query q, T& dest, std::source_location loc) {
        T fresh{};
        auto slots = detail::bind(fresh);
        Result result = co_await std::move(q).first({record::Describe<T>::table, slots}, loc);
        if (result) dest = std::move(fresh);
        co_return result;
    }
    net::Task<Result> first(detail::Model model, std::source_location loc) &&;

    const DB* db_;
    std::vector<std::string> conditions_;
    std::vector<Value> args_;
};

// A statement of the caller's own. Each "?" in it takes the next argument.
class Raw {
public:
    // Fills dest from the first row by column name (columns that match no
    // field are ignored); ErrRecordNotFound when there is no row. dest is
    // left as it was on any error.
    template <class T>
    net::Task<Result> Scan(T& dest, NotFound notFound = NotFound::Logged,
                           std::source_location loc = std::source_location::current()) const {
        return scanInto(*this, dest, notFound, loc);
    }
    // Fills dest with every row, in order, by column name as above; no
    // row is no error. dest is left as it was on any error.
    template <class T>
    net::Task<Result> Scan(std::vector<T>& dest, std::source_location loc = std::source_location::current()) const {
        return scanAllInto(*this, dest, loc);
    }
    // Runs it; gives the number of rows it affected.
    net::Task<std::expected<std::int64_t, Error>> Exec(
        std::source_location loc = std::source_location::current()) const {
        return exec(*this, loc);
    }

private:
    friend class DB;
    friend class Pipeline;
    Raw(const DB& db, std::string sql, std::vector<Value> args)
        : db_(&db), sql_(std::move(sql)), args_(std::move(args)) {}

    // The tasks hold their own copy, so they may outlive this object.
    template <class T>
    static net::Task<Result> scanInto(Raw raw, T& dest, NotFound notFound, std::source_location loc) {
        T fresh{};
        Result result = co_await read(
            std::move(raw),
            [&fresh](const pg_result* r) {
                auto slots = detail::bind(fresh);
                return detail::fillFirst({record::Describe<T>::table, slots}, r);
            },
            notFound, loc);
        if (result) dest = std::move(fresh);
        co_return result;
    }
    template <class T>
    static net::Task<Result> scanAllInto(Raw raw, std::vector<T>& dest, std::source_location loc) {
        std::vector<T> fresh;
        Result result = co_await read(
            std::move(raw),
            [&fresh](const pg_result* r) -> Result {
                fresh.resize(static_cast<std::size_t>(detail::rowCount(r)));
                for (std::size_t i = 0; i < fresh.size(); ++i) {
                    auto slots = detail::bind(fresh[i]);
                    Result filled = detail::fillRow({record::Describe<T>::table, slots}, r, static_cast<int>(i));
                    if (!filled) return filled;
                }
                return {};
            },
            NotFound::Logged, loc);
        if (result) dest = std::move(fresh);
        co_return result;
    }
    // Runs it and hands its result to fill; a miss (ErrRecordNotFound)
    // is logged unless it is Quiet.
    static net::Task<Result> read(Raw raw, std::function<Result(const pg_result*)> fill, NotFound notFound,
                                  std::source_location loc);
    static net::Task<std::expected<std::int64_t, Error>> exec(Raw raw, std::source_location loc);

    const DB* db_;
    std::string sql_;
    std::vector<Value> args_;
};

class DB {
public:
    struct Impl;
    explicit DB(std::unique_ptr<Impl> impl);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    template <class... A>
    Query Where(std::string condition, A&&... args) const {
        return Query(*this).Where(std::move(condition), std::forward<A>(args)...);
    }

    template <class... A>
    orm::Raw Raw(std::string sql, A&&... args) const {
        std::vector<Value> values;
        values.reserve(sizeof...(A));
        (values.push_back(toValue(std::forward<A>(args))), ...);
        return orm::Raw(*this, std::move(sql), std::move(values));
    }

    // Inserts rec in a transaction of its own. On success rec holds the
    // times written and the id the server returned; on error it is left as
    // it was.
    template <class T>
    net::Task<Result> Create(T& rec, std::source_location loc = std::source_location::current()) const {
        T work = rec;
        auto slots = detail::bind(work);
        Result result = co_await create({record::Describe<T>::table, slots}, loc);
        if (result) rec = std::move(work);
        co_return result;
    }

    // Statements to send together; see Pipeline.
    orm::Pipeline Pipeline() const;

    // Sends a trivial statement on a pooled connection: whether the
    // database answers. A caller that cancels it (a deadline) gets an error,
    // and the connection it was using is closed.
    net::Task<Result> Ping() const;

    PoolStats Stats() const;

private:
    friend class Query;
    friend class orm::Raw;
    friend class orm::Pipeline;

    net::Task<Result> create(detail::Model model, std::source_location loc) const;

    std::unique_ptr<Impl> impl_;
};

// Statements sent together on one connection and answered in one round
// trip (libpq's pipeline mode), each logged as it would be on its own:
//
//     orm::Pipeline p = db.Pipeline();
//     p.First(db.Where("qel_email = ?", email), student);
//     p.Exec(db.Raw("INSERT INTO t SELECT ...", key), inserted);
//     std::vector<orm::Result> results = co_await std::move(p).Run();
//
// The server runs them as one implicit transaction, but for an insert
// added by Create, which has one of its own: the first that fails undoes
// those before it in its transaction, and those after it in that
// transaction are not run (ErrNotRun, not logged). The destinations must outlive the run; each is left as it was
// when its statement did not succeed.
class Pipeline {
public:
    // The lookup of q, filling dest as q.First(dest) does.
    template <class T>
    void First(Query q, T& dest, std::source_location loc = std::source_location::current()) {
        T columns{};
        auto slots = detail::bind(columns);
        add(std::move(q).statement({record::Describe<T>::table, slots}), loc, Rows::Returned,
            [&dest](const pg_result* r) -> Result {
                T fresh{};
                auto bound = detail::bind(fresh);
                Result filled = detail::fillFirst({record::Describe<T>::table, bound}, r);
                if (filled) dest = std::move(fresh);
                return filled;
            });
    }
    // The statement of raw, its count of rows affected into affected, as
    // raw.Exec() gives it.
    void Exec(const orm::Raw& raw, std::int64_t& affected, std::source_location loc = std::source_location::current());
    // The insert of rec in a transaction of its own, filling rec as
    // db.Create(rec) does: a failure undoes no statement before it and
    // stops none after it.
    template <class T>
    void Create(T& rec, std::source_location loc = std::source_location::current()) {
        auto work = std::make_shared<T>(rec);
        auto slots = detail::bind(*work);
        add(detail::insertOf({record::Describe<T>::table, slots}), loc, Rows::Inserted,
            [&rec, work](const pg_result* r) -> Result {
                auto bound = detail::bind(*work);
                Result filled = detail::fillInserted({record::Describe<T>::table, bound}, r);
                if (filled) rec = *work;
                return filled;
            });
    }

    // One result for each statement, in the order they were added.
    net::Task<std::vector<Result>> Run() && { return run(std::move(*this)); }

private:
    friend class DB;
    explicit Pipeline(const DB& db) : db_(&db) {}

    // What a statement's rows count for its log entry; an insert alone in
    // its transaction counts none when it fails.
    enum class Rows { Returned, Affected, Inserted };
    struct Step {
        std::string sql;
        std::vector<Value> params;
        std::source_location loc;
        Rows rows;
        std::function<Result(const pg_result*)> read;
    };
    void add(std::pair<std::string, std::vector<Value>> statement, std::source_location loc, Rows rows,
             std::function<Result(const pg_result*)> read);
    // The task holds its own copy, so it may outlive this object.
    static net::Task<std::vector<Result>> run(Pipeline p);

    const DB* db_;
    std::vector<Step> steps_;
};

// How a statement with parameters goes to the server; both over the
// extended query protocol.
enum class Statements {
    // Prepared once per connection under a name of its own, then executed
    // by name: the server parses and plans it once.
    Named,
    // Parsed, bound and executed in one round trip as the unnamed
    // statement, which the next one replaces: no name outlives a
    // transaction, as a pooler that passes server connections from client
    // to client after each transaction needs.
    Unnamed,
};

// What an operator may change about the pool.
struct Options {
    // Connections kept open for reuse when nobody is using them; a burst
    // beyond that opens new ones, each with a full authentication.
    std::size_t maxIdleConns = 2;
    // Connections open at once at most; 0: no bound.
    std::size_t maxOpenConns = 0;
    Statements statements = Statements::Named;
    // Connecting to one address, from dialling to the end of sign-in, may
    // take this long before the next address is tried; zero: no bound.
    std::chrono::seconds connectTimeout{0};
    // A server that stops answering in silence, as behind a partition, is
    // given up on after about this long, whether the connection idles or
    // waits on a statement; zero: the kernel's retransmissions decide.
    std::chrono::seconds deadPeerTimeout{0};
};

// Parses the keyword/value connection string, sets up the pool on the
// calling coroutine's executor, and checks the database with a first
// connection and a trivial statement.
net::Task<std::expected<std::shared_ptr<DB>, Error>> Open(std::string dsn, Options options = {},
                                                          std::source_location loc = std::source_location::current());

}  // namespace orm
