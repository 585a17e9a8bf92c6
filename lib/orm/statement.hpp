#pragma once
// The text of the statements the database layer sends, and of the
// statements it logs.

#include <span>
#include <string>
#include <string_view>

#include "orm/value.hpp"

namespace orm {

// Names are written in double quotes, any quotation mark inside doubled.
//
// SELECT * FROM "table" WHERE <conditions> AND "table"."<softDelete>" IS NULL
// ORDER BY "table"."<order>" LIMIT $n. Each "?" in the conditions becomes
// the next positional parameter and the limit the one after; an empty
// softDelete or order leaves its clause out.
std::string selectFirst(std::string_view table, std::span<const std::string> conditions, std::string_view softDelete,
                        std::string_view order);

// The statement with each "?" replaced by the next positional parameter,
// counted on from next.
std::string numbered(std::string_view sql, int next = 1);

// INSERT INTO "table" ("a","b") VALUES ($1,$2) RETURNING "returning".
std::string insertReturning(std::string_view table, std::span<const std::string_view> columns,
                            std::string_view returning);

// A value as a literal in a logged statement: texts quoted with quotes
// doubled, times in local time with up to three fractional digits.
std::string literal(const Value& v);

// The statement with each $n replaced by the literal of params[n-1].
std::string explain(std::string_view sql, std::span<const Value> params);

// A value as a text-format parameter for the server; times in UTC with
// microseconds, which is what the server keeps.
std::string wireText(const Value& v);

}  // namespace orm
