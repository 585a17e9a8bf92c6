#include "internal/handlers/sessionStore.hpp"

namespace handlers {

namespace {

// now() is the server's clock, shared by every instance of the service.
constexpr std::string_view kCreate =
    "WITH gone AS (DELETE FROM sessions WHERE token_hash = ? OR (student_id = ? AND expires_at <= now())) "
    "INSERT INTO sessions (token_hash, student_id, created_at, expires_at) "
    "VALUES (?, ?, now(), now() + make_interval(secs => ?))";

constexpr std::string_view kFind =
    "SELECT st.id AS student_id, st.name, st.qel_email AS email, st.profile_pic AS picture, se.expires_at "
    "FROM sessions se JOIN students st ON st.id = se.student_id "
    "WHERE se.token_hash = ? AND se.expires_at > now() AND st.deleted_at IS NULL";

constexpr std::string_view kDelete = "DELETE FROM sessions WHERE token_hash = ?";

constexpr std::string_view kDeleteStudent = "DELETE FROM sessions WHERE student_id = ?";

}  // namespace

net::Task<orm::Result> createSession(const orm::DB& db, const TokenHash& hash, std::string_view studentId,
                                     const std::optional<TokenHash>& replaced, std::int64_t maxAge) {
    orm::Value old = replaced ? orm::Value{byteaParam(*replaced)} : orm::Value{nullptr};
    auto created =
        co_await db.Raw(std::string(kCreate), std::move(old), studentId, byteaParam(hash), studentId, maxAge).Exec();
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return orm::Result{};
}

net::Task<std::expected<models::Session, orm::Error>> findSession(const orm::DB& db, const TokenHash& hash) {
    models::Session session;
    auto found = co_await db.Raw(std::string(kFind), byteaParam(hash)).Scan(session, orm::NotFound::Quiet);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return session;
}

net::Task<orm::Result> deleteSession(const orm::DB& db, const TokenHash& hash) {
    auto deleted = co_await db.Raw(std::string(kDelete), byteaParam(hash)).Exec();
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return orm::Result{};
}

net::Task<orm::Result> deleteStudentSessions(const orm::DB& db, std::string_view studentId) {
    auto deleted = co_await db.Raw(std::string(kDeleteStudent), studentId).Exec();
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return orm::Result{};
}

}  // namespace handlers
