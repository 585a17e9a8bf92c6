#include "internal/handlers/sessionStore.hpp"

#include "escape/escape.hpp"

#include <algorithm>
#include <array>

template <>
struct record::Describe<handlers::StudentSessions> {
    using S = handlers::StudentSessions;
    static constexpr std::string_view name = "StudentSessions";
    static constexpr std::string_view table = "sessions";
    static constexpr std::array<Field<S>, 2> fields{{
        {"student_id", "student_id", &S::studentId},
        {"lines", "lines", &S::lines},
    }};
};

template <>
struct record::Describe<handlers::Revoked> {
    using S = handlers::Revoked;
    static constexpr std::string_view name = "Revoked";
    static constexpr std::string_view table = "sessions";
    static constexpr std::array<Field<S>, 2> fields{{
        {"student_id", "student_id", &S::studentId},
        {"live", "live", &S::live},
    }};
};

namespace handlers {

namespace {

// now() is the server's clock, shared by every instance of the service.
// What a new session of the student takes with it: the session the
// browser came with (replaced), the student's expired ones, and, past the
// cap, the oldest live ones, so that the newest maxPerStudent - 1 live
// others stay beside the new one. The one replaced does not count, since
// it goes anyway. One pass over the student's rows, live ones first, names
// the rows to go; they are then deleted by their key.
constexpr std::string_view kGoneWithNew =
    "token_hash = ? OR token_hash = ANY (ARRAY(SELECT token_hash FROM (SELECT token_hash, expires_at, "
    "row_number() OVER (ORDER BY expires_at > now() DESC, created_at DESC, token_hash) AS n "
    "FROM sessions WHERE student_id = ? AND token_hash IS DISTINCT FROM ?) mine "
    "WHERE expires_at <= now() OR n >= ?))";

const std::string kCreate = "WITH gone AS (DELETE FROM sessions WHERE " + std::string(kGoneWithNew) +
                            ") "
                            "INSERT INTO sessions (token_hash, student_id, created_at, expires_at) "
                            "VALUES (?, ?, now(), now() + make_interval(secs => ?))";

// The same, only for a student row that is live and of the account: the
// condition the callback checks on the row it looked up, checked again
// here because the statement went out before that row came back.
const std::string kCreateForLive =
    "WITH st AS (SELECT id FROM students WHERE qel_email = ? AND id = ? AND deleted_at IS NULL), "
    "gone AS (DELETE FROM sessions WHERE EXISTS (SELECT FROM st) AND (" +
    std::string(kGoneWithNew) +
    ")) "
    "INSERT INTO sessions (token_hash, student_id, created_at, expires_at) "
    "SELECT ?, id, now(), now() + make_interval(secs => ?) FROM st";

// The live sessions of a batch of hashes, each with its hash. The array
// goes through a sub-select so that no plan sees its length: a plan made
// for the length at hand always looks cheaper than one for any, and the
// server would plan the prepared statement again at every execution.
constexpr std::string_view kFind =
    "SELECT encode(se.token_hash, 'hex') AS token_hash, st.id AS student_id, st.name, st.qel_email AS email, "
    "st.profile_pic AS picture, se.expires_at "
    "FROM sessions se JOIN students st ON st.id = se.student_id "
    "WHERE se.token_hash = ANY ((SELECT ?::bytea[])::bytea[]) AND se.expires_at > now() AND st.deleted_at IS NULL";

// With an idle time-out: a session not used since its sign-in was last
// seen then.
constexpr std::string_view kFindUsedLately =
    "SELECT encode(se.token_hash, 'hex') AS token_hash, st.id AS student_id, st.name, st.qel_email AS email, "
    "st.profile_pic AS picture, se.expires_at "
    "FROM sessions se JOIN students st ON st.id = se.student_id "
    "WHERE se.token_hash = ANY ((SELECT ?::bytea[])::bytea[]) AND se.expires_at > now() AND st.deleted_at IS NULL "
    "AND coalesce(se.last_seen_at, se.created_at) > now() - make_interval(secs => ?)";

// The student of the session gone, for the auth log; no row when there was
// none.
constexpr std::string_view kDelete =
    "WITH gone AS (DELETE FROM sessions WHERE token_hash = ? RETURNING student_id) "
    "SELECT gone.student_id, st.qel_email AS email FROM gone LEFT JOIN students st ON st.id = gone.student_id";

constexpr std::string_view kDeleteStudent = "DELETE FROM sessions WHERE student_id = ?";

constexpr std::string_view kRecordUse = "UPDATE sessions SET last_seen_at = now() WHERE token_hash = ANY (?::bytea[])";

// The administrator's. Live as findSession has it, with the time-out given
// twice (0: none); times as the session route shows them.
constexpr std::string_view kList = R"(SELECT st.id AS student_id, coalesce(string_agg(concat_ws(' ',
    to_char(se.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    to_char(se.expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'),
    coalesce(to_char(se.last_seen_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS"Z"'), '-'),
    left(encode(se.token_hash, 'hex'), 8)) || E'\n', '' ORDER BY se.created_at, se.token_hash)
    FILTER (WHERE se.token_hash IS NOT NULL), '') AS lines
FROM students st LEFT JOIN sessions se ON se.student_id = st.id AND st.deleted_at IS NULL AND se.expires_at > now()
    AND (?::bigint = 0 OR coalesce(se.last_seen_at, se.created_at) > now() - make_interval(secs => ?))
WHERE st.qel_email = ? GROUP BY st.id)";

constexpr std::string_view kRevoke = R"(WITH st AS (SELECT id, deleted_at FROM students WHERE qel_email = ?),
gone AS (DELETE FROM sessions se USING st WHERE se.student_id = st.id
    RETURNING st.deleted_at IS NULL AND se.expires_at > now()
        AND (?::bigint = 0 OR coalesce(se.last_seen_at, se.created_at) > now() - make_interval(secs => ?)) AS live)
SELECT st.id AS student_id, (SELECT count(*) FILTER (WHERE live) FROM gone) AS live FROM st)";

// At most a batch of rows a statement, so that no statement holds many
// rows' locks for long. (Skipping the rows another instance is purging
// would take FOR UPDATE, and so UPDATE on the table, which the service's
// role need not have.)
constexpr std::string_view kPurge =
    "DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM sessions WHERE expires_at <= now() "
    "OR (?::bigint > 0 AND coalesce(last_seen_at, created_at) <= now() - make_interval(secs => ?)) LIMIT ?)";

// The hashes as a bytea[] parameter: {"\\x..","\\x.."}.
std::string hashesParam(std::span<const TokenHash> hashes) {
    std::string out = "{";
    for (const TokenHash& h : hashes) {
        if (out.size() > 1) out += ',';
        out += "\"\\" + hashParam(h) + '"';
    }
    return out + '}';
}

orm::Result done(const std::expected<std::int64_t, orm::Error>& ran) {
    if (!ran) return std::unexpected(ran.error());
    return {};
}

}  // namespace

std::string hashParam(const TokenHash& hash) {
    return "\\x" + escape::hex(hash, escape::kHexUpper);
}

net::Task<orm::Result> createSession(const orm::DB& db, const TokenHash& hash, std::string_view studentId,
                                     const std::optional<TokenHash>& replaced, std::int64_t maxAge,
                                     std::int64_t maxPerStudent) {
    auto old = [&] { return replaced ? orm::Value{hashParam(*replaced)} : orm::Value{nullptr}; };
    co_return done(
        co_await db.Raw(kCreate, old(), studentId, old(), maxPerStudent, hashParam(hash), studentId, maxAge).Exec());
}

namespace {

// Sends the session of the student of address and studentId after what the
// pipeline holds; its rows stored into stored.
void addSession(const orm::DB& db, orm::Pipeline& p, std::string_view address, std::string_view studentId,
                const NewSession& session, std::int64_t& stored) {
    auto old = [&] { return session.replaced ? orm::Value{hashParam(*session.replaced)} : orm::Value{nullptr}; };
    p.Exec(db.Raw(kCreateForLive, address, studentId, old(), studentId, old(), session.maxPerStudent,
                  hashParam(session.hash), session.maxAge),
           stored);
}

net::Task<StudentAndSession> runWithSession(const orm::DB& db, orm::Pipeline p, std::string_view address,
                                            std::string_view studentId, const std::optional<NewSession>& session) {
    std::int64_t stored = 0;
    if (session) addSession(db, p, address, studentId, *session, stored);
    std::vector<orm::Result> results = co_await std::move(p).Run();
    StudentAndSession out{.student = std::move(results[0]), .stored = false};
    if (session && !results[1]) out.stored = std::unexpected(std::move(results[1].error()));
    if (session && results[1]) out.stored = stored == 1;
    co_return out;
}

}  // namespace

net::Task<StudentAndSession> findStudentStartingSession(const orm::DB& db, models::Student& dest,
                                                        std::string_view address, std::string_view studentId,
                                                        const std::optional<NewSession>& session,
                                                        std::source_location loc) {
    orm::Pipeline p = db.Pipeline();
    p.First(db.Where("qel_email = ?", address), dest, loc);
    co_return co_await runWithSession(db, std::move(p), address, studentId, session);
}

net::Task<StudentAndSession> registerStudentStartingSession(const orm::DB& db, models::Student& student,
                                                            const std::optional<NewSession>& session,
                                                            std::source_location loc) {
    orm::Pipeline p = db.Pipeline();
    p.Create(student, loc);
    co_return co_await runWithSession(db, std::move(p), student.QELEmail, student.ID, session);
}

net::Task<std::vector<SessionOrError>> findSessions(const orm::DB& db, std::span<const TokenHash> hashes,
                                                    std::int64_t idleTimeout) {
    // A hash asked for twice goes once.
    std::vector<TokenHash> distinct(hashes.begin(), hashes.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<models::Session> rows;
    orm::Result found;
    if (idleTimeout > 0)
        found = co_await db.Raw(std::string(kFindUsedLately), hashesParam(distinct), idleTimeout).Scan(rows);
    else
        found = co_await db.Raw(std::string(kFind), hashesParam(distinct)).Scan(rows);
    std::vector<SessionOrError> out;
    out.reserve(hashes.size());
    if (!found) {
        out.assign(hashes.size(), std::unexpected(found.error()));
        co_return out;
    }
    const auto byHash = [](const models::Session& row, const std::string& hash) { return row.Hash < hash; };
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Hash < b.Hash; });
    for (const TokenHash& h : hashes) {
        const std::string hash = escape::hex(h);
        auto row = std::lower_bound(rows.begin(), rows.end(), hash, byHash);
        if (row != rows.end() && row->Hash == hash)
            out.emplace_back(*row);
        else
            out.emplace_back(std::unexpected(orm::ErrRecordNotFound));
    }
    co_return out;
}

net::Task<SessionOrError> findSession(const orm::DB& db, const TokenHash& hash, std::int64_t idleTimeout) {
    std::vector<SessionOrError> found = co_await findSessions(db, std::span(&hash, 1), idleTimeout);
    co_return std::move(found.front());
}

net::Task<std::expected<models::Session, orm::Error>> deleteSession(const orm::DB& db, const TokenHash& hash) {
    models::Session gone;
    auto deleted = co_await db.Raw(std::string(kDelete), hashParam(hash)).Scan(gone, orm::NotFound::Quiet);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return gone;
}

net::Task<orm::Result> deleteStudentSessions(const orm::DB& db, std::string_view studentId) {
    co_return done(co_await db.Raw(std::string(kDeleteStudent), studentId).Exec());
}

net::Task<orm::Result> recordUse(const orm::DB& db, std::span<const TokenHash> hashes) {
    co_return done(co_await db.Raw(std::string(kRecordUse), hashesParam(hashes)).Exec());
}

net::Task<std::expected<StudentSessions, orm::Error>> listSessions(const orm::DB& db, std::string_view address,
                                                                   std::int64_t idleTimeout) {
    StudentSessions found;
    auto listed =
        co_await db.Raw(std::string(kList), idleTimeout, idleTimeout, address).Scan(found, orm::NotFound::Quiet);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return found;
}

net::Task<std::expected<Revoked, orm::Error>> revokeSessions(const orm::DB& db, std::string_view address,
                                                             std::int64_t idleTimeout) {
    Revoked revoked;
    auto gone =
        co_await db.Raw(std::string(kRevoke), address, idleTimeout, idleTimeout).Scan(revoked, orm::NotFound::Quiet);
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    co_return revoked;
}

net::Task<std::expected<std::int64_t, orm::Error>> purgeSessions(const orm::DB& db, std::int64_t idleTimeout,
                                                                 std::int64_t batch) {
    std::int64_t total = 0;
    for (;;) {
        auto purged = co_await db.Raw(std::string(kPurge), idleTimeout, idleTimeout, batch).Exec();
        if (!purged) co_return purged;
        total += *purged;
        if (*purged < batch) co_return total;
    }
}

}  // namespace handlers
