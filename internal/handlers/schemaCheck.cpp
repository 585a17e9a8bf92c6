/*
 * Finds which tables and columns the service needs but the database lacks, and words a warning for
 * each. checkSchema asks the catalog for one row, a comma-separated list of "table.column" pairs,
 * and schemaWarnings compares it with the fixed list kColumns. The comparison works on text alone
 * and needs no database.
 */
#include "internal/handlers/schemaCheck.hpp"

#include <algorithm>
#include <array>

namespace handlers {

namespace {

struct Column {
    std::string_view table, column;
    std::string_view fix;  // what adds it to a database set up before it existed
};

constexpr std::string_view kSchema = "db/schema.sql";

// Every column the statements name: the students' record, the sessions'.
constexpr std::array<Column, 14> kColumns{{
    {"students", "id", kSchema},
    {"students", "created_at", kSchema},
    {"students", "updated_at", kSchema},
    {"students", "deleted_at", kSchema},
    {"students", "name", kSchema},
    {"students", "qel_net_id", kSchema},
    {"students", "qel_email", kSchema},
    {"students", "profile_pic", kSchema},
    {"students", "verified_email", kSchema},
    {"sessions", "token_hash", kSchema},
    {"sessions", "student_id", kSchema},
    {"sessions", "created_at", kSchema},
    {"sessions", "expires_at", kSchema},
    {"sessions", "last_seen_at", "db/migrations/001_sessions_last_seen_at.sql"},
}};

// The columns of the service's tables as its statements find them (by the
// search path), in one row; from the catalog, which answers at once where
// information_schema's views take a while.
constexpr std::string_view kPresent =
    "SELECT coalesce(string_agg(c.relname || '.' || a.attname, ','), '') AS columns "
    "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
    "WHERE c.oid IN (to_regclass('students'), to_regclass('sessions')) AND a.attnum > 0 AND NOT a.attisdropped";

// The row that kPresent yields; the member is filled from the column the statement names with AS.
struct Present {
    std::string columns;
};

}  // namespace

}  // namespace handlers

// Specialized outside handlers, because a template's specialization must stand in a namespace
// enclosing the template; hence the namespace is closed above and reopened below.
template <>
struct record::Describe<handlers::Present> {
    using S = handlers::Present;
    // Empty because the row is an aggregate of a raw statement and belongs to no table.
    static constexpr std::string_view table = "";
    static constexpr std::array<Field<S>, 1> fields{{{"columns", "columns", &S::columns}}};
};

namespace handlers {

std::vector<std::string> schemaWarnings(std::string_view present) {
    std::vector<std::string_view> have;
    // The last pair has no comma after it, so find gives npos and min cuts that to the size. For
    // "a.b,c.d", of 7 characters, the pieces are 0 to 3 and 4 to 7, then from becomes 8 and the
    // loop ends. An empty list gives no pieces.
    for (std::size_t from = 0; from < present.size();) {
        const std::size_t comma = std::min(present.find(',', from), present.size());
        have.push_back(present.substr(from, comma - from));
        from = comma + 1;
    }
    auto hasTable = [&](std::string_view table) {
        return std::ranges::any_of(have, [&](std::string_view c) { return c.substr(0, c.find('.')) == table; });
    };
    std::vector<std::string> out;
    // Remembers just the latest missing table, so the rows of one table must stay together in
    // kColumns. Without sessions, its five columns then give one warning instead of five.
    std::string_view missingTable;
    for (const Column& c : kColumns) {
        if (c.table == missingTable) continue;
        if (!hasTable(c.table)) {
            missingTable = c.table;
            out.push_back("Warning: the database has no table \"" + std::string(c.table) + "\": apply " +
                          std::string(kSchema));
            continue;
        }
        const std::string name = std::string(c.table) + "." + std::string(c.column);
        if (std::ranges::find(have, name) == have.end())
            out.push_back("Warning: table \"" + std::string(c.table) + "\" has no column \"" + std::string(c.column) +
                          "\": apply " + std::string(c.fix));
    }
    return out;
}

net::Task<std::expected<std::vector<std::string>, orm::Error>> checkSchema(const orm::DB& db) {
    Present present;
    // An aggregate without GROUP BY returns one row even when neither table exists; coalesce makes
    // its null an empty string, and both tables are then reported missing.
    auto found = co_await db.Raw(std::string(kPresent)).Scan(present, orm::NotFound::Quiet);
    // A failed query stays an error, so that it cannot be taken for an empty list of warnings,
    // which means the schema is whole.
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return schemaWarnings(present.columns);
}

}  // namespace handlers
