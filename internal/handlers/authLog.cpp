#include "internal/handlers/authLog.hpp"

#include <cstdio>
#include <ctime>

#include "escape/escape.hpp"

namespace handlers {

namespace {

// RFC 3339 in UTC with milliseconds.
std::string timeOf(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((ms.time_since_epoch() % std::chrono::seconds(1)).count()));
    return buf;
}

// A text value: control bytes as \xNN; in double quotes, with quotation
// marks and backslashes escaped, when it is empty or holds a blank or
// either of them.
void appendText(std::string& out, std::string_view value) {
    const bool quoted = value.empty() || value.find_first_of(" \"\\") != std::string_view::npos;
    if (quoted) out += '"';
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            out.append("\\x");
            escape::appendHex(out, c);
            continue;
        }
        if (quoted && (c == '"' || c == '\\')) out += '\\';
        out += static_cast<char>(c);
    }
    if (quoted) out += '"';
}

// A JSON string whose every byte that is not well-formed UTF-8 or is a
// control is written as \u00NN, so that a strict parser takes it.
void appendJson(std::string& out, std::string_view value) {
    const std::string quoted = escape::quote(value);  // well-formed UTF-8, controls escaped
    out += '"';
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        const char next = quoted[++i];
        switch (next) {
            case 'x': {  // \xNN: a control or a stray byte
                out.append("\\u00").append(quoted.substr(i + 1, 2));
                i += 2;
                break;
            }
            case 'a':
                out += "\\u0007";
                break;
            case 'v':
                out += "\\u000b";
                break;
            default:
                out.append("\\").push_back(next);  // \" \\ \b \f \n \r \t \u00NN
        }
    }
    out += '"';
}

}  // namespace

std::string authLogLine(const AuthEvent& e, AuthLogFormat format, std::chrono::system_clock::time_point at) {
    struct Field {
        std::string_view name, value;
    };
    const Field fields[] = {{"reason", e.reason},
                            {"student_id", e.studentId},
                            {"email", e.email},
                            {"client", e.client},
                            {"user_agent", e.userAgent}};
    std::string out;
    if (format == AuthLogFormat::Json) {
        out = "{\"time\":\"" + timeOf(at) + "\",\"event\":";
        appendJson(out, e.event);
        out += ",\"outcome\":";
        appendJson(out, e.outcome);
        if (e.status != 0) out += ",\"status\":" + std::to_string(e.status);
        if (e.sessions >= 0) out += ",\"sessions\":" + std::to_string(e.sessions);
        for (const Field& f : fields) {
            if (f.value.empty()) continue;
            out.append(",\"").append(f.name).append("\":");
            appendJson(out, f.value);
        }
        return out + "}\n";
    }
    out = timeOf(at) + " event=";
    appendText(out, e.event);
    out += " outcome=";
    appendText(out, e.outcome);
    if (e.status != 0) out += " status=" + std::to_string(e.status);
    if (e.sessions >= 0) out += " sessions=" + std::to_string(e.sessions);
    for (const Field& f : fields) {
        if (f.value.empty()) continue;
        out.append(" ").append(f.name).append("=");
        appendText(out, f.value);
    }
    return out + "\n";
}

void AuthLog::record(const http::Request& r, AuthEvent e) const {
    if (!writer) return;
    const std::string client = http::clientAddress(r.remoteAddr, r.headers.values("X-Forwarded-For"), trustedProxies);
    e.client = client;
    e.userAgent = r.headers.get("User-Agent").substr(0, kUserAgentBytes);
    record(e);
}

void AuthLog::record(const AuthEvent& e) const {
    if (writer) writer->offer(authLogLine(e, format, std::chrono::system_clock::now()));
}

}  // namespace handlers
