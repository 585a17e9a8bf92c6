/*
 * Turns libpq's connection messages and a result's error fields into the short texts the layer
 * reports, and judges from severity and SQLSTATE whether a session is over. connectCause cuts a
 * message down to its detail, tries to read it as a server refusal, and falls back on the stage
 * reached. The functions keep no state, and the texts they return are copies that outlive the
 * PGresult.
 */
#include "orm/pg_errors.hpp"

#include <cctype>
#include <optional>

namespace orm {

namespace {

// With verbose errors libpq writes the server's refusal as
// "FATAL:  28P01: password authentication failed for user ...".
std::optional<std::string> serverRefusal(std::string_view line) {
    std::size_t sep = line.find(":  ");
    // A severity is a single word, so a space before the separator means ordinary prose.
    if (sep == std::string_view::npos || sep == 0 || line.substr(0, sep).find(' ') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(sep + 3);
    // Five characters of code and ": " make 7; the size test also keeps substr(5, 2) from throwing
    // on a short rest.
    if (rest.size() < 7 || rest.substr(5, 2) != ": ") return std::nullopt;
    std::string_view code = rest.substr(0, 5);
    for (char c : code) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    // The example above becomes "server error: FATAL: password authentication failed for user ...
    // (SQLSTATE 28P01)".
    return "server error: " + std::string(line.substr(0, sep)) + ": " + std::string(rest.substr(7)) + " (SQLSTATE " +
           std::string(code) + ")";
}

}  // namespace

std::string firstLine(std::string_view s) {
    s = s.substr(0, s.find('\n'));
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string connectCause(std::string_view message, Stage stage) {
    // "connection to server at ... failed: <detail>"
    std::size_t failed = message.find("failed: ");
    // The 8 is the length of "failed: ", so the line starts at the detail.
    std::string line = firstLine(failed == std::string_view::npos ? message : message.substr(failed + 8));
    if (auto refusal = serverRefusal(line)) return *refusal;
    switch (stage) {
        case Stage::Setup:
            return "invalid settings: " + line;
        case Stage::Dialling:
            return "dial error: " + line;
        case Stage::Connected:
            break;
    }
    return "connection error: " + line;
}

Error resultError(const PGresult* r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    // All three are needed, since building a string from a null field is undefined.
    if (severity != nullptr && primary != nullptr && code != nullptr) {
        return Error{std::string(severity) + ": " + primary + " (SQLSTATE " + code + ")"};
    }
    if (primary != nullptr) return Error{firstLine(primary)};
    return Error{firstLine(PQresultErrorMessage(r))};
}

bool endsSession(const char* severity, const char* code) {
    // Either sign is enough: a WARNING with 57P02 counts by its code, while an ERROR with 57014, a
    // cancelled query, does not.
    return (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) ||
           (code != nullptr && std::string_view(code).starts_with("57P"));
}

}  // namespace orm
