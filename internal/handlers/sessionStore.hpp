#pragma once
// The statements on the sessions table.

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handlers/sessionCookie.hpp"
#include "internal/models/session.hpp"
#include "internal/models/student.hpp"
#include "net/task.hpp"
#include "orm/db.hpp"

namespace handlers {

// The hash as the statements on the sessions table take it: bytea in the
// server's text form ("\x" and hex).
std::string hashParam(const TokenHash& hash);

// Stores a session of maxAge seconds for the student, in one statement
// that also deletes the session the browser came with (replaced), the
// student's expired ones, and those beyond the newest maxPerStudent with
// this one.
net::Task<orm::Result> createSession(const orm::DB& db, const TokenHash& hash, std::string_view studentId,
                                     const std::optional<TokenHash>& replaced, std::int64_t maxAge,
                                     std::int64_t maxPerStudent);

// A session to store, as createSession takes it.
struct NewSession {
    TokenHash hash{};
    std::optional<TokenHash> replaced;
    std::int64_t maxAge = 0, maxPerStudent = 0;
};

// A student's statement and the session sent with it in one round trip
// to the database; the session is stored only if the student's row is
// then live and is the account's. stored: whether it was; ErrNotRun when
// the student's statement failed in the same transaction.
struct StudentAndSession {
    orm::Result student;
    std::expected<bool, orm::Error> stored;
};
// A returning student's sign-in: the lookup of the student of address, as
// db.Where("qel_email = ?", address).First(dest) with its entry in the
// console log at loc, and the session of the account (studentId), when
// there is one.
net::Task<StudentAndSession> findStudentStartingSession(const orm::DB& db, models::Student& dest,
                                                        std::string_view address, std::string_view studentId,
                                                        const std::optional<NewSession>& session,
                                                        std::source_location loc = std::source_location::current());
// A new student's: the insert of student in a transaction of its own, as
// db.Create(student), and the session, when there is one, in the next.
net::Task<StudentAndSession> registerStudentStartingSession(const orm::DB& db, models::Student& student,
                                                            const std::optional<NewSession>& session,
                                                            std::source_location loc = std::source_location::current());

// The live session of hash: not expired, its student's row not
// soft-deleted and, with an idle time-out (seconds, 0 for none), used
// within it. ErrRecordNotFound otherwise, which is the usual answer for a
// signed-out browser and so not logged.
using SessionOrError = std::expected<models::Session, orm::Error>;
net::Task<SessionOrError> findSession(const orm::DB& db, const TokenHash& hash, std::int64_t idleTimeout);
// The same for many hashes in one statement: an answer for each, in
// their order; when the statement fails, its error for each.
net::Task<std::vector<SessionOrError>> findSessions(const orm::DB& db, std::span<const TokenHash> hashes,
                                                    std::int64_t idleTimeout);

// Deletes the session of hash; its student's id and stored address, or
// ErrRecordNotFound (not logged) when there was none.
net::Task<std::expected<models::Session, orm::Error>> deleteSession(const orm::DB& db, const TokenHash& hash);

// Deletes every session of the student: signed out on every device.
net::Task<orm::Result> deleteStudentSessions(const orm::DB& db, std::string_view studentId);

// Records that the sessions of hashes were used now, in one statement.
net::Task<orm::Result> recordUse(const orm::DB& db, std::span<const TokenHash> hashes);

// --- The administrator's ---------------------------------------------------
// Each takes the idle time-out in seconds (0 for none), which decides what
// is live, and gives ErrRecordNotFound when no student has the address.

// The live sessions of the student of address, oldest first: one line each
// of "created expires last-seen hash", times in RFC 3339 (UTC), "-" for a
// session not used since its sign-in, the first 8 hexadecimal digits of
// its hash.
struct StudentSessions {
    std::string studentId;
    std::string lines;  // each ended by a line break
};
net::Task<std::expected<StudentSessions, orm::Error>> listSessions(const orm::DB& db, std::string_view address,
                                                                   std::int64_t idleTimeout);

// Deletes every session of the student of address; how many were live.
struct Revoked {
    std::string studentId;
    std::uint64_t live = 0;
};
net::Task<std::expected<Revoked, orm::Error>> revokeSessions(const orm::DB& db, std::string_view address,
                                                             std::int64_t idleTimeout);

// Deletes the sessions that have ended by time, expired or idle, a
// statement for each batch of that many rows; how many.
inline constexpr std::int64_t kPurgeBatch = 5000;
net::Task<std::expected<std::int64_t, orm::Error>> purgeSessions(const orm::DB& db, std::int64_t idleTimeout,
                                                                 std::int64_t batch = kPurgeBatch);

}  // namespace handlers
