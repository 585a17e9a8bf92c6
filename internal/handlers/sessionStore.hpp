#pragma once
// The statements on the sessions table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "internal/handlers/sessionCookie.hpp"
#include "internal/models/session.hpp"
#include "net/task.hpp"
#include "orm/db.hpp"

namespace handlers {

// Stores a session of maxAge seconds for the student, in one statement
// that also deletes the session the browser came with (replaced), and
// the student's expired ones.
net::Task<orm::Result> createSession(const orm::DB& db, const TokenHash& hash, std::string_view studentId,
                                     const std::optional<TokenHash>& replaced, std::int64_t maxAge);

// The live session of hash: not expired, its student's row not
// soft-deleted. ErrRecordNotFound otherwise, which is the usual answer for
// a signed-out browser and so not logged.
net::Task<std::expected<models::Session, orm::Error>> findSession(const orm::DB& db, const TokenHash& hash);

// Deletes the session of hash, if there is one.
net::Task<orm::Result> deleteSession(const orm::DB& db, const TokenHash& hash);

// Deletes every session of the student: signed out on every device.
net::Task<orm::Result> deleteStudentSessions(const orm::DB& db, std::string_view studentId);

}  // namespace handlers
