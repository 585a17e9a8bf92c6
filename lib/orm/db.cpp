/*
 * Runs the statements of the handle's queries, raw SQL, inserts and pipelines on pooled libpq
 * connections and copies the rows back into records. Text and parameters are built first, then a
 * helper coroutine borrows a connection, sends them and reads the answer while it still holds that
 * connection. Outcome, row count and elapsed time then go to the logger that shares Impl with the
 * pool. Records are reached through a Model, whose slots tie column names to fields, so the code
 * here needs no record type. Opening parses the settings and adds the timeouts before the pool
 * takes them, and hands out the handle only after a first statement has succeeded.
 */
#include "orm/db.hpp"

#include <chrono>
#include <cstdlib>

#include "orm/conn.hpp"
#include "orm/connect.hpp"
#include "orm/fields.hpp"
#include "orm/logger.hpp"
#include "orm/pool.hpp"
#include "orm/statement.hpp"

namespace orm {

// What a DB holds: its pool and its console log.
struct DB::Impl {
    Impl(Settings settings, const Options& options)
        : pool(std::move(settings), options.maxIdleConns, options.maxOpenConns, options.statements) {}

    Pool pool;
    Logger logger;
};

namespace {

using Clock = std::chrono::steady_clock;
using detail::Kind;
using detail::Model;
using detail::Slot;

constexpr std::string_view kPrimaryKey = "id";
constexpr std::string_view kSoftDelete = "deleted_at";
constexpr std::string_view kCreatedAt = "created_at";
constexpr std::string_view kUpdatedAt = "updated_at";

// Linear search by exact name; the first match wins and null means the record has no such column.
// The pointer refers into the model's slots, so it must not outlive them.
const Slot* column(const Model& m, std::string_view name) {
    for (const Slot& s : m.slots) {
        if (s.column == name) return &s;
    }
    return nullptr;
}

// Fills the model from a row by column name; unknown columns are ignored.
Result fill(const Model& m, const PGresult* r, int row = 0) {
    // Stops at the first value that cannot be assigned, leaving earlier columns already written.
    // Callers therefore fill a working copy and hand it over only on success.
    for (int c = 0; c < PQnfields(r); ++c) {
        const Slot* slot = column(m, PQfname(r, c));
        if (slot == nullptr) continue;
        // libpq gives an empty string for NULL as well, so NULL is passed as a null pointer to
        // keep it apart from empty text.
        const char* text = PQgetisnull(r, row, c) != 0 ? nullptr : PQgetvalue(r, row, c);
        if (Result ok = assign(*slot, text, static_cast<std::size_t>(PQgetlength(r, row, c))); !ok) return ok;
    }
    return {};
}

// The statement is written out with its parameters only when it is logged.
void log(const Logger& logger, const std::source_location& loc, Clock::time_point start, std::int64_t rows,
         const std::string& sql, std::span<const Value> params, const Result& result) {
    Clock::duration elapsed = Clock::now() - start;
    const Error* err = result ? nullptr : &result.error();
    if (logger.logs(elapsed, err)) logger.trace(loc, elapsed, rows, explain(sql, params), err);
}

// The rows a statement affected; 0 for one that reports no count.
std::int64_t affected(const PGresult* r) {
    // libpq gives the count as text, "3" for three rows, and an empty string for a statement that
    // has none. The cast is needed because its parameter is not const, though the result is only
    // read.
    const char* count = PQcmdTuples(const_cast<PGresult*>(r));
    return *count != '\0' ? std::strtoll(count, nullptr, 10) : std::int64_t{0};
}

// The statement's rows into fill.
net::Task<Result> runRead(Pool& pool, std::function<Result(const PGresult*)> fill, const std::string& sql,
                          std::span<const Value> params, std::int64_t& rows) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto res = co_await (*conn)->prepared(sql, params);
    // Set only once a connection was had, so the count tells the cases apart in the log: the
    // caller's -1 stays when none was acquired, 0 is a statement that failed, and otherwise it is
    // the rows returned.
    rows = 0;
    if (!res) co_return std::unexpected(std::move(res.error()));
    rows = PQntuples(res->get());
    co_return fill(res->get());
}

net::Task<std::expected<std::int64_t, Error>> runExec(Pool& pool, const std::string& sql,
                                                      std::span<const Value> params) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto res = co_await (*conn)->prepared(sql, params);
    if (!res) co_return std::unexpected(std::move(res.error()));
    co_return affected(res->get());
}

// Begin, insert and commit must share one connection, since a transaction belongs to the session
// that began it. rows keeps the caller's -1 if acquiring or begin fails.
net::Task<Result> runCreate(Pool& pool, const Model& m, const std::string& sql, std::span<const Value> params,
                            std::int64_t& rows) {
    auto conn = co_await pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    if (auto begun = co_await (*conn)->simple("begin"); !begun) co_return std::unexpected(std::move(begun.error()));

    auto inserted = co_await (*conn)->prepared(sql, params);
    rows = 0;
    Result stored = inserted ? Result{} : std::unexpected(std::move(inserted.error()));
    if (stored) {
        rows = PQntuples(inserted->get());
        // A returned row that cannot be read into the model counts as a failure too, so the insert
        // is rolled back rather than committed with the caller told it failed.
        stored = fillInserted(m, inserted->get());
    }
    if (!stored) {
        auto rolledBack = co_await (*conn)->simple("rollback");
        // Both causes are reported, the insert's first, so a failed rollback does not hide why it
        // was needed.
        if (!rolledBack) co_return std::unexpected(join(std::move(stored.error()), rolledBack.error()));
        co_return stored;
    }
    // Success is reported only after the commit; until then the filled model is provisional,
    // though rows already holds the insert's count.
    if (auto committed = co_await (*conn)->simple("commit"); !committed) {
        co_return std::unexpected(std::move(committed.error()));
    }
    co_return Result{};
}

}  // namespace

// The empty result is checked first because fill reads row 0 without looking at the row count.
// Further rows are ignored.
Result detail::fillFirst(const Model& m, const PGresult* r) {
    if (PQntuples(r) == 0) return std::unexpected(ErrRecordNotFound);
    return fill(m, r);
}

int detail::rowCount(const PGresult* r) {
    return PQntuples(r);
}

Result detail::fillRow(const Model& m, const PGresult* r, int row) {
    return fill(m, r, row);
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
DB::~DB() = default;

std::pair<std::string, std::vector<Value>> Query::statement(const Model& m) && {
    const Slot* soft = column(m, kSoftDelete);
    // The name alone is not enough: a deleted_at column of another kind does not switch on the
    // soft-delete condition.
    bool softDeletes = soft != nullptr && soft->kind == Kind::NullTime;
    std::string sql = selectFirst(m.table, conditions_, softDeletes ? kSoftDelete : "",
                                  column(m, kPrimaryKey) != nullptr ? kPrimaryKey : "");
    std::vector<Value> params = std::move(args_);
    // Goes after the arguments of all conditions, so with two arguments it is the third parameter.
    // The order must match the placeholders in the statement's text.
    params.emplace_back(std::int64_t{1});
    return {std::move(sql), std::move(params)};
}

net::Task<Result> Query::first(Model m, std::source_location loc) && {
    DB::Impl& impl = *db_->impl_;
    // Started before a connection is acquired, so the logged time includes any wait for the pool.
    Clock::time_point start = Clock::now();
    auto [sql, params] = std::move(*this).statement(m);
    std::int64_t rows = -1;
    // The lambda may refer to m because m lives in this coroutine's frame, which stays until the
    // awaited read is done.
    Result result = co_await runRead(
        impl.pool, [&m](const PGresult* r) { return detail::fillFirst(m, r); }, sql, params, rows);
    log(impl.logger, loc, start, rows, sql, params, result);
    co_return result;
}

net::Task<Result> Raw::read(Raw raw, std::function<Result(const PGresult*)> fill, NotFound notFound,
                            std::source_location loc) {
    DB::Impl& impl = *raw.db_->impl_;
    Clock::time_point start = Clock::now();
    std::string sql = numbered(raw.sql_);
    std::int64_t rows = -1;
    Result result = co_await runRead(impl.pool, std::move(fill), sql, raw.args_, rows);
    // A quiet miss is still logged when it was slow.
    const bool quiet = notFound == NotFound::Quiet && !result && result.error().is(ErrRecordNotFound);
    // Only the log sees the miss as a success; the caller still gets ErrRecordNotFound.
    log(impl.logger, loc, start, rows, sql, raw.args_, quiet ? Result{} : result);
    co_return result;
}

net::Task<std::expected<std::int64_t, Error>> Raw::exec(Raw raw, std::source_location loc) {
    DB::Impl& impl = *raw.db_->impl_;
    Clock::time_point start = Clock::now();
    std::string sql = numbered(raw.sql_);
    auto affected = co_await runExec(impl.pool, sql, raw.args_);
    // A failed statement is logged with -1 rows, whether it was the connection or the statement
    // that failed.
    log(impl.logger, loc, start, affected ? *affected : -1, sql, raw.args_,
        affected ? Result{} : std::unexpected(affected.error()));
    co_return affected;
}

std::pair<std::string, std::vector<Value>> detail::insertOf(const Model& m) {
    // The server keeps microseconds; the record gets what is stored.
    auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Filled in step with params: the value at an index belongs to the column at the same index.
    // Slots created_at, id, name give the columns id, created_at, name.
    std::vector<std::string_view> columns;
    std::vector<Value> params;
    // The key first: it stands where the base record's own unstored key is.
    if (const Slot* key = column(m, kPrimaryKey)) {
        columns.push_back(key->column);
        params.push_back(valueOf(*key));
    }
    for (const Slot& s : m.slots) {
        // Skips fields without a column, and the key, which was added above and would otherwise be
        // listed twice.
        if (s.column.empty() || s.column == kPrimaryKey) continue;
        // The time is written into the record before valueOf reads the slot, so the value sent and
        // the value kept are the same. Both columns share one reading of the clock and so start
        // out equal.
        if (s.kind == Kind::Time && (s.column == kCreatedAt || s.column == kUpdatedAt)) {
            *static_cast<record::Time*>(s.ptr) = now;
        }
        columns.push_back(s.column);
        params.push_back(valueOf(s));
    }
    return {insertReturning(m.table, columns, kPrimaryKey), std::move(params)};
}

Result detail::fillInserted(const Model& m, const PGresult* r) {
    // Any count other than one leaves the model as it is and is still a success.
    return PQntuples(r) == 1 ? fill(m, r) : Result{};
}

net::Task<Result> DB::create(Model m, std::source_location loc) const {
    Clock::time_point start = Clock::now();
    auto [sql, params] = insertOf(m);
    std::int64_t rows = -1;
    // insertOf has already written the times through the model's slots, which is why the model
    // must be bound to a copy and not to the caller's record.
    Result result = co_await runCreate(impl_->pool, m, sql, params, rows);
    log(impl_->logger, loc, start, rows, sql, params, result);
    co_return result;
}

net::Task<Result> DB::Ping() const {
    auto conn = co_await impl_->pool.acquire();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // An empty statement makes the round trip to the server without touching a table. Neither its
    // success nor its failure is logged here.
    if (auto answered = co_await (*conn)->simple(";"); !answered)
        co_return std::unexpected(std::move(answered.error()));
    co_return Result{};
}

orm::Pipeline DB::Pipeline() const {
    return orm::Pipeline(*this);
}

void Pipeline::add(std::pair<std::string, std::vector<Value>> statement, std::source_location loc, Rows rows,
                   std::function<Result(const PGresult*)> read) {
    steps_.push_back({std::move(statement.first), std::move(statement.second), loc, rows, std::move(read)});
}

void Pipeline::Exec(const orm::Raw& raw, std::int64_t& count, std::source_location loc) {
    // count is captured by reference and written only when the pipeline runs and this statement
    // succeeds.
    add({numbered(raw.sql_), raw.args_}, loc, Rows::Affected, [&count](const PGresult* r) {
        count = affected(r);
        return Result{};
    });
}

net::Task<std::vector<Result>> Pipeline::run(Pipeline p) {
    DB::Impl& impl = *p.db_->impl_;
    Clock::time_point start = Clock::now();
    std::vector<std::expected<PgResult, Error>> answers;
    // Every step starts as not run, so one that gets no other answer below is reported as
    // ErrNotRun.
    for (std::size_t i = 0; i < p.steps_.size(); ++i) answers.emplace_back(std::unexpected(ErrNotRun));
    auto conn = co_await impl.pool.acquire();
    if (!conn) {
        // Nothing ran: the first statement of each transaction failed.
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // A transaction opens at the first step, at an insert, and right after an insert. For
            // Exec, Exec, Create, First these are steps 0, 2 and 3, which get the connection's
            // error; step 1 stays ErrNotRun.
            const bool opens = i == 0 || p.steps_[i].rows == Rows::Inserted || p.steps_[i - 1].rows == Rows::Inserted;
            if (opens) answers[i] = std::unexpected(conn.error());
        }
    } else {
        std::vector<Conn::Statement> statements;
        statements.reserve(p.steps_.size());
        for (const Step& step : p.steps_)
            statements.push_back({.sql = step.sql, .params = step.params, .alone = step.rows == Rows::Inserted});
        // Replaces the prefilled answers. The loop below pairs answers with steps by index, so it
        // relies on one answer per step in the order added.
        answers = co_await (*conn)->pipeline(statements);
    }
    std::vector<Result> results;
    results.reserve(answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Step& step = p.steps_[i];
        std::int64_t rows = -1;
        Result result;
        if (!answers[i]) {
            // As DB::Create counts an insert that reached the server.
            if (step.rows == Rows::Inserted && conn) rows = 0;
            result = std::unexpected(std::move(answers[i].error()));
        } else {
            PGresult* r = answers[i]->get();
            // Lookups count the rows returned; the others, inserts included, use the count the
            // server reports for the command.
            rows = step.rows == Rows::Returned ? PQntuples(r) : affected(r);
            // Reading can fail by itself, as when a lookup finds no row; that becomes this step's
            // result and the loop goes on to the next.
            result = step.read(r);
        }
        // All steps share one start, so each entry shows the time since the whole batch began, not
        // the statement's own.
        if (result || !result.error().is(ErrNotRun))
            log(impl.logger, step.loc, start, rows, step.sql, step.params, result);
        results.push_back(std::move(result));
    }
    co_return results;
}

PoolStats DB::Stats() const {
    Pool& pool = impl_->pool;
    // The figures are read one after another, so under load they need not describe the same
    // instant. A wait of 1500 ms is given as 1.5 seconds.
    return {.open = pool.openCount(),
            .idle = pool.idleCount(),
            .waits = pool.waitCount(),
            .waitedSeconds = std::chrono::duration<double>(pool.waited()).count()};
}

net::Task<std::expected<std::shared_ptr<DB>, Error>> Open(std::string dsn, Options options, std::source_location loc) {
    auto settings = parseDsn(dsn);
    // Returned without a log entry, as the logger exists only once Impl has been made.
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    addTimeouts(*settings, options.connectTimeout, options.deadPeerTimeout);
    auto impl = std::make_unique<DB::Impl>(std::move(*settings), options);
    // Stays valid after the move below, which passes on ownership without moving the Impl itself;
    // db keeps it alive in this frame.
    DB::Impl& held = *impl;
    auto db = std::make_shared<DB>(std::move(impl));

    // The pool is a parameter rather than a capture, so the coroutine's frame holds the reference
    // itself and does not depend on the temporary closure. The connection is let go when this
    // inner task ends, before db is returned or dropped.
    Result checked = co_await [](Pool& pool) -> net::Task<Result> {
        auto conn = co_await pool.open();
        if (!conn) co_return std::unexpected(std::move(conn.error()));
        if (auto pinged = co_await (*conn)->simple(";"); !pinged) co_return std::unexpected(std::move(pinged.error()));
        co_return Result{};
    }(held.pool);
    if (!checked) {
        held.logger.error(loc, "failed to initialize database, got error " + checked.error().text);
        co_return std::unexpected(std::move(checked.error()));
    }
    co_return db;
}

}  // namespace orm
