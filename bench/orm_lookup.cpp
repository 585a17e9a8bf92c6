// The lookup by e-mail, one round-trip at a time on one connection:
// through lib/orm on the io_context, and through plain blocking libpq with
// the same prepared statement. The difference is our layer's overhead.
//
// Run against a server named by TEST_DB_HOST, TEST_DB_PORT, TEST_DB_USER,
// TEST_DB_PASSWORD, TEST_DB_NAME and TEST_SCHEMA_SQL; the benchmark makes
// a database of its own there and drops it afterwards.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <iostream>
#include <optional>

#include "internal/models/student.hpp"
#include "orm/db.hpp"
#include "orm/fields.hpp"
#include "support/pg.hpp"

namespace {

constexpr const char* kEmail = "ada@qel.edu";
constexpr const char* kSelect =
    R"(SELECT * FROM "students" WHERE qel_email = $1 AND "students"."deleted_at" IS NULL ORDER BY "students"."id" LIMIT $2)";

std::optional<pgtest::Database> database;

void LookupThroughOrm(benchmark::State& state) {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> net::Task<void> {
            auto db = co_await orm::Open(database->dsn());
            if (!db) {
                state.SkipWithError(db.error().text.c_str());
                co_return;
            }
            for (auto _ : state) {
                models::Student s;
                auto found = co_await (*db)->Where("qel_email = ?", kEmail).First(s);
                if (!found) {
                    state.SkipWithError(found.error().text.c_str());
                    break;
                }
                benchmark::DoNotOptimize(s);
            }
        },
        boost::asio::detached);
    io.run();
}

// Fills the record by column name as our layer does, times included, so
// that only the layer itself differs.
void fill(const PGresult* r, models::Student& s) {
    for (int c = 0; c < PQnfields(r); ++c) {
        const char* name = PQfname(r, c);
        const char* v = PQgetvalue(r, 0, c);
        bool null = PQgetisnull(r, 0, c) != 0;
        if (std::strcmp(name, "created_at") == 0)
            s.CreatedAt = orm::parseTimestamp(v).value_or(record::Time{});
        else if (std::strcmp(name, "updated_at") == 0)
            s.UpdatedAt = orm::parseTimestamp(v).value_or(record::Time{});
        else if (std::strcmp(name, "deleted_at") == 0 && !null)
            s.DeletedAt = {orm::parseTimestamp(v).value_or(record::Time{}), true};
        else if (std::strcmp(name, "id") == 0)
            s.ID = v;
        else if (std::strcmp(name, "name") == 0)
            s.Name = v;
        else if (std::strcmp(name, "qel_net_id") == 0)
            s.QELNetId = v;
        else if (std::strcmp(name, "qel_email") == 0)
            s.QELEmail = v;
        else if (std::strcmp(name, "profile_pic") == 0)
            s.ProfilePic = v;
        else if (std::strcmp(name, "verified_email") == 0)
            s.VerifiedEmail = v[0] == 't';
    }
}

void LookupThroughLibpq(benchmark::State& state) {
    PGconn* conn = PQconnectdb(database->dsn().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        state.SkipWithError(PQerrorMessage(conn));
        PQfinish(conn);
        return;
    }
    PQclear(PQprepare(conn, "lookup", kSelect, 0, nullptr));
    const char* params[] = {kEmail, "1"};
    for (auto _ : state) {
        PGresult* r = PQexecPrepared(conn, "lookup", 2, params, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
            state.SkipWithError(PQerrorMessage(conn));
            PQclear(r);
            break;
        }
        models::Student s;
        fill(r, s);
        benchmark::DoNotOptimize(s);
        PQclear(r);
    }
    PQfinish(conn);
}

BENCHMARK(LookupThroughOrm)->UseRealTime();
BENCHMARK(LookupThroughLibpq)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        database.emplace();
        database->exec(
            "INSERT INTO students VALUES ('s1', now(), now(), NULL, 'Ada', 'ada1', 'ada@qel.edu', "
            "'https://pics/ada', true)");
    } catch (const std::exception& e) {
        std::cerr << "orm_bench: " << e.what() << "\n";
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    database.reset();
    return 0;
}
