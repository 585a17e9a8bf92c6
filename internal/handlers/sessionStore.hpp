#pragma once
// The statements on the sessions table.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/handlers/sessionCookie.hpp"
#include "internal/models/session.hpp"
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

// The live session of hash: not expired, its student's row not
// soft-deleted and, with an idle time-out (seconds, 0 for none), used
// within it. ErrRecordNotFound otherwise, which is the usual answer for a
// signed-out browser and so not logged.
net::Task<std::expected<models::Session, orm::Error>> findSession(const orm::DB& db, const TokenHash& hash,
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

// Deletes the sessions that have ended by time, expired or idle; how many.
net::Task<std::expected<std::int64_t, orm::Error>> purgeSessions(const orm::DB& db, std::int64_t idleTimeout);

}  // namespace handlers
