/*
 * Writes two kinds of text: statements with $n parameters for the server, and the same statements
 * with their values filled in for a log. The builders append to one string through shared helpers
 * that quote names and number placeholders, so values travel apart from the statement. A value
 * takes one of two forms, wireText for the server or literal for explain, and both split times
 * with the same helpers.
 */
#include "orm/statement.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace orm {

namespace {

struct Civil {
    std::tm tm{};
    long nanos = 0;  // within the second
};

Civil civil(record::Time t, bool local) {
    using namespace std::chrono;
    // floor rounds towards the past, so nanos is never negative: a quarter second before 1970
    // becomes second -1 and 750000000 ns, where plain truncation would leave -250000000 and a
    // broken fraction.
    auto secs = floor<seconds>(t);
    Civil c;
    c.nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
    std::time_t tt = secs.time_since_epoch().count();
    if (local)
        localtime_r(&tt, &c.tm);
    else
        gmtime_r(&tt, &c.tm);
    return c;
}

std::string dateTime(const std::tm& tm) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ".123" for 123 ms, ".1" for 100 ms, nothing for a whole second; digits
// beyond the last wanted one are cut, not rounded.
std::string fraction(long nanos, int digits) {
    char buf[16];
    // Padding to nine digits keeps leading zeros: 5 ms is 5000000, printed as .005000000 and cut
    // to .005 for three digits. At most nine digits may be asked for, as the text holds no more.
    std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    std::string s(buf, 1 + static_cast<std::size_t>(digits));
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    return s.size() == 1 ? std::string() : s;
}

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

void appendIdent(std::string& out, std::string_view name) {
    out += '"';
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The text between placeholders is copied a run at a time: statements run
// on every sign-in, and byte by byte costs several times as much.
void appendNumbered(std::string& out, std::string_view sql, int& next) {
    // With next at 1, a = ? AND b = ? becomes a = $1 AND b = $2, and next is left at 3 for the
    // caller. Every question mark counts as a placeholder, even inside a quoted text.
    for (std::size_t at = 0;;) {
        const std::size_t mark = sql.find('?', at);
        out.append(sql.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at));
        if (mark == std::string_view::npos) return;
        out += '$';
        out += std::to_string(next++);
        at = mark + 1;
    }
}

}  // namespace

std::string numbered(std::string_view sql, int next) {
    std::string out;
    out.reserve(sql.size() + 8);
    appendNumbered(out, sql, next);
    return out;
}

// Built in one buffer: it runs on every lookup.
std::string selectFirst(std::string_view table, std::span<const std::string> conditions, std::string_view softDelete,
                        std::string_view order) {
    std::string sql;
    sql.reserve(160);
    auto column = [&](std::string_view name) {
        appendIdent(sql, table);
        sql += '.';
        appendIdent(sql, name);
    };
    sql += "SELECT * FROM ";
    appendIdent(sql, table);
    // One counter runs through all conditions, so the caller's values must come in the same order
    // with the limit last: two conditions of one mark each take $1 and $2, and the limit $3.
    int next = 1;
    // The first clause written takes WHERE and later ones AND, so a soft-delete test alone still
    // starts the clause, and no test at all leaves it out.
    const char* joint = " WHERE ";
    for (const std::string& cond : conditions) {
        sql += joint;
        joint = " AND ";
        appendNumbered(sql, cond, next);
    }
    if (!softDelete.empty()) {
        sql += joint;
        column(softDelete);
        sql += " IS NULL";
    }
    if (!order.empty()) {
        sql += " ORDER BY ";
        column(order);
    }
    sql.append(" LIMIT $").append(std::to_string(next));
    return sql;
}

std::string insertReturning(std::string_view table, std::span<const std::string_view> columns,
                            std::string_view returning) {
    std::string sql = "INSERT INTO ";
    appendIdent(sql, table);
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += ',';
        appendIdent(sql, columns[i]);
    }
    sql += ") VALUES (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += ',';
        sql.append("$").append(std::to_string(i + 1));
    }
    sql += ") RETURNING ";
    appendIdent(sql, returning);
    return sql;
}

std::string literal(const Value& v) {
    return std::visit(Overload{
                          [](std::nullptr_t) -> std::string { return "NULL"; },
                          [](const std::string& s) {
                              std::string out = "'";
                              for (char c : s) {
                                  if (c == '\'') out += '\'';
                                  out += c;
                              }
                              return out + "'";
                          },
                          [](bool b) -> std::string { return b ? "true" : "false"; },
                          [](std::int64_t i) { return std::to_string(i); },
                          [](std::uint64_t u) { return std::to_string(u); },
                          [](record::Time t) {
                              Civil c = civil(t, true);
                              std::string out = "'";
                              out.append(dateTime(c.tm)).append(fraction(c.nanos, 3)).append("'");
                              return out;
                          },
                      },
                      v);
}

std::string explain(std::string_view sql, std::span<const Value> params) {
    std::string out;
    out.reserve(sql.size() + 32 * params.size());
    for (std::size_t i = 0; i < sql.size();) {
        std::size_t j = i + 1, n = 0;
        if (sql[i] == '$') {
            // Reading stops once n exceeds the number of values, so a long run of digits cannot
            // overflow. With two values, $12 reads as 12 and stays as written; it is not taken for
            // $1 and a 2.
            while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9' && n <= params.size()) {
                n = n * 10 + static_cast<std::size_t>(sql[j++] - '0');
            }
        }
        if (n >= 1 && n <= params.size()) {
            // Literals go straight to out and are not scanned again, so a text value that itself
            // holds $1 stays as it is.
            out += literal(params[n - 1]);
            i = j;
        } else {
            out += sql[i++];
        }
    }
    return out;
}

// NULL and an empty text both give an empty string, so the caller must tell them apart by the
// Value itself.
std::string wireText(const Value& v) {
    return std::visit(Overload{
                          [](std::nullptr_t) { return std::string(); },
                          [](const std::string& s) { return s; },
                          [](bool b) -> std::string { return b ? "true" : "false"; },
                          [](std::int64_t i) { return std::to_string(i); },
                          [](std::uint64_t u) { return std::to_string(u); },
                          [](record::Time t) {
                              Civil c = civil(t, false);
                              return dateTime(c.tm) + fraction(c.nanos, 6) + "+00";
                          },
                      },
                      v);
}

}  // namespace orm
