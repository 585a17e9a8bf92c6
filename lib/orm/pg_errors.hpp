#pragma once
// What the database layer reads out of libpq's messages and the server's
// error fields, and the texts it makes of them.

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "orm/error.hpp"

namespace orm {

// The first line of a libpq message, without the line break and spaces
// that end it.
std::string firstLine(std::string_view message);

// How far a failed connection attempt got.
enum class Stage { Setup, Dialling, Connected };

// One attempt's cause from libpq's message for a failed connection:
// "server error: ..." when the server refused; otherwise "invalid
// settings: ...", "dial error: ..." or "connection error: ..." by stage.
std::string connectCause(std::string_view libpqMessage, Stage stage);

// "<severity>: <message> (SQLSTATE <code>)" for errors the server
// reported, libpq's own message otherwise.
Error resultError(const PGresult* r);

// Whether a message the server sent outside any statement says it is
// ending the session, from its untranslated severity and its SQLSTATE
// (either may be missing): the server says why it is about to close an
// idle connection (shutdown, administrator command) as a FATAL error, and
// a server stopped at once, as when it crashes, in a warning of the
// operator-intervention class 57P.
bool endsSession(const char* severity, const char* sqlstate);

}  // namespace orm
