#include "configs/initConfig.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "console/console.hpp"
#include "escape/escape.hpp"
#include "http/forwarded.hpp"
#include "http/url.hpp"
#include "oauth2/return_to.hpp"

namespace configs {

namespace {

constexpr std::int64_t kDefaultPort = 8080;
constexpr std::int64_t kDefaultMaxIdleConns = 2;
constexpr std::int64_t kDefaultMaxOpenConns = 32;

// A whole number of seconds within bounds.
struct SecondsRule {
    std::int64_t min, max, fallback;
};
constexpr SecondsRule kShutdownDelay{0, 3600, 0};
constexpr SecondsRule kSessionMaxAge{60, 31'536'000, 43'200};
constexpr SecondsRule kSessionCacheSeconds{0, 3600, 5};
constexpr SecondsRule kGoogleTimeout{0, 3600, 30};
constexpr SecondsRule kConnectTimeout{0, 3600, 10};
constexpr SecondsRule kDeadPeerTimeout{0, 3600, 30};
// Shorter idle time-outs would have the bookkeeping of use write more
// often than once a minute per session; the upper bound is SESSION_MAX_AGE.
constexpr std::int64_t kMinIdleTimeout = 300;
constexpr std::int64_t kDefaultMaxPerStudent = 20;
constexpr std::int64_t kMaxPerStudent = 1000;

// The time-outs of the public port, as the most widely deployed web
// server has them, and the descriptors kept back from MAX_CONNECTIONS for
// the pools, files and the metrics port.
constexpr std::int64_t kMaxTimeout = 86400;
constexpr SecondsRule kReadTimeout{0, kMaxTimeout, 60};
constexpr SecondsRule kIdleTimeout{0, kMaxTimeout, 75};
constexpr SecondsRule kWriteTimeout{0, kMaxTimeout, 60};
constexpr std::uint64_t kReservedFiles = 64;
// Past this many connections a default would only let more requests hold
// buffers than memory and the buffer budget serve well.
constexpr std::uint64_t kMostDefaultConnections = 16384;
// MiB of request buffers, over all connections: the largest request holds
// about 3, so the least lets a few of them be read at once.
constexpr std::int64_t kMinBufferBudget = 16, kMaxBufferBudget = 1 << 20, kDefaultBufferBudget = 256;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string envOr(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// A whole decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
    // from_chars takes "-" but not "+".
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// A count of connections: a whole number from 0 up.
std::optional<std::int64_t> connectionCount(std::string_view s) {
    auto count = wholeNumber(s);
    if (!count || *count < 0) return std::nullopt;
    return count;
}

std::optional<std::int64_t> seconds(std::string_view s, const SecondsRule& rule) {
    auto n = wholeNumber(s);
    if (!n || *n < rule.min || *n > rule.max) return std::nullopt;
    return n;
}

std::int64_t secondsOr(const char* text, const SecondsRule& rule) {
    if (!text || !*text) return rule.fallback;
    return seconds(text, rule).value_or(rule.fallback);
}

std::optional<std::int64_t> bufferBudget(std::string_view s) {
    auto mib = wholeNumber(s);
    if (!mib || *mib < kMinBufferBudget || *mib > kMaxBufferBudget) return std::nullopt;
    return mib;
}

std::optional<std::int64_t> maxConnections(std::string_view s) {
    auto count = wholeNumber(s);
    if (!count || *count < 1) return std::nullopt;
    return count;
}

std::uint64_t openFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

// The scheme and host of an absolute address ("https", "example.com");
// nothing when there is no scheme or no host.
struct Origin {
    std::string scheme, host;
};
std::optional<Origin> originOf(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return Origin{escape::lowered(url.substr(0, sep)), escape::lowered(host)};
}

// The value in double quotes, escaped: a setting cannot end the line or
// send the terminal an escape.
std::string quotedSetting(std::string_view name, std::string_view value) {
    return std::string(name) + " " + escape::quote(value);
}

constexpr std::string_view kDefaultInstitution = "your institution";
constexpr std::string_view kCallbackPath = "/api/auth/google/callback";
constexpr std::string_view kDefaultSignedInUrl = "/api/auth/signin";
constexpr std::size_t kMaxInstitutionName = 100;

bool institutionName(std::string_view s) {
    return !s.empty() && s.size() <= kMaxInstitutionName &&
           std::ranges::none_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

oauth2::ReturnTo returnToOf(std::string_view hosts) {
    return {.hosts = oauth2::parseHostList(hosts).hosts};
}

// The host of redirectURL is domain or below it, so that the browser takes
// a cookie for domain from it.
bool holdsRedirectHost(std::string_view domain, std::string_view redirectURL) {
    auto url = http::parseUrl(redirectURL);
    if (!url || !http::isHostName(domain)) return false;
    return oauth2::HostPattern{escape::lowered(domain), false}.matches(url->host) ||
           oauth2::HostPattern{escape::lowered(domain), true}.matches(url->host);
}

// Lines for the browser's settings.
void checkPageSettings(const Config& cfg, std::vector<std::string>& lines) {
    if (const char* name = std::getenv("INSTITUTION_NAME"); name && *name && !institutionName(name))
        lines.push_back("Warning: " + quotedSetting("INSTITUTION_NAME", name) + " is longer than " +
                        std::to_string(kMaxInstitutionName) + " bytes or holds a control byte; using \"" +
                        std::string(kDefaultInstitution) + "\"");
    for (const std::string& entry : oauth2::parseHostList(cfg.RETURN_TO_HOSTS).refused)
        lines.push_back("Warning: " + quotedSetting("RETURN_TO_HOSTS", cfg.RETURN_TO_HOSTS) + " holds " +
                        escape::quote(entry) + ", which is not a host name or \"*.\" and a domain; it is left out");
    if (const char* url = std::getenv("SIGNED_IN_URL"); url && *url && !returnToOf(cfg.RETURN_TO_HOSTS).usable(url))
        lines.push_back("Warning: " + quotedSetting("SIGNED_IN_URL", url) +
                        " is neither a path of this host nor an https address on a host of RETURN_TO_HOSTS; using " +
                        std::string(kDefaultSignedInUrl));
    if (const char* domain = std::getenv("SESSION_COOKIE_DOMAIN");
        domain && *domain && !holdsRedirectHost(domain, cfg.OAUTH_REDIRECT_URL))
        lines.push_back("Warning: " + quotedSetting("SESSION_COOKIE_DOMAIN", domain) +
                        " is not a domain name that is or holds the host of OAUTH_REDIRECT_URL; the session cookie "
                        "stays on that host");
}

// Lines for ALLOWED_EMAIL_DOMAIN: a single domain as it always was, each
// entry of a list on its own.
void checkEmailDomains(const Config& cfg, std::vector<std::string>& lines) {
    const std::string_view list = cfg.ALLOWED_EMAIL_DOMAIN;
    if (list.empty()) return;
    const std::string setting = quotedSetting("ALLOWED_EMAIL_DOMAIN", list);
    if (list.find(',') == std::string_view::npos) {
        if (!http::isHostName(list))
            lines.push_back("Warning: " + setting +
                            " is not a domain name (such as qel.edu); no address will pass the check");
        return;
    }
    for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        const std::string_view entry = list.substr(from, comma - from);
        from = comma + 1;
        if (!http::isHostName(entry))
            lines.push_back("Warning: " + setting + " holds " + escape::quote(entry) +
                            ", which is not a domain name (such as qel.edu); no address passes the check by it");
    }
}

// --- How the database is reached ------------------------------------------

// The values libpq knows for sslmode and target_session_attrs; any other
// makes every connection attempt fail.
constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::string_view kSessionAttrs[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
constexpr std::string_view kStatementForms[] = {"named", "unnamed"};
constexpr std::string_view kAuthLogFormats[] = {"text", "json"};

template <std::size_t N>
bool oneOf(std::string_view value, const std::string_view (&known)[N]) {
    return std::ranges::find(known, value) != std::end(known);
}

template <std::size_t N>
std::string listed(const std::string_view (&known)[N]) {
    std::string out;
    for (std::string_view k : known) out += (out.empty() ? "" : ", ") + std::string(k);
    return out;
}

// A host of DB_HOST on this machine: a socket folder, or a loopback name
// or address.
bool onThisMachine(std::string_view host) {
    return host.empty() || host.starts_with('/') || host.starts_with('@') || http::isLoopbackHost(host);
}

// Lines for DB_SSLMODE, DB_TARGET_SESSION_ATTRS and DB_STATEMENTS.
void checkDatabaseSettings(const Config& cfg, std::vector<std::string>& lines) {
    const std::string mode = cfg.DB_SSLMODE.empty() ? "disable" : cfg.DB_SSLMODE;
    const std::string cannot = "; every connection to the database fails";
    if (!oneOf(mode, kSslModes))
        lines.push_back("Warning: " + quotedSetting("DB_SSLMODE", mode) + " is not one of " + listed(kSslModes) +
                        cannot);
    if (!cfg.DB_TARGET_SESSION_ATTRS.empty() && !oneOf(cfg.DB_TARGET_SESSION_ATTRS, kSessionAttrs))
        lines.push_back("Warning: " + quotedSetting("DB_TARGET_SESSION_ATTRS", cfg.DB_TARGET_SESSION_ATTRS) +
                        " is not one of " + listed(kSessionAttrs) + cannot);
    auto count = [](const std::string& list) { return std::ranges::count(list, ',') + 1; };
    if (cfg.DB_PORT.find(',') != std::string::npos && count(cfg.DB_PORT) != count(cfg.DB_HOST))
        lines.push_back("Warning: " + quotedSetting("DB_PORT", cfg.DB_PORT) + " lists " +
                        std::to_string(count(cfg.DB_PORT)) + " ports for " + std::to_string(count(cfg.DB_HOST)) +
                        " hosts of DB_HOST; give one port for all, or one for each" + cannot);
    if (const char* form = std::getenv("DB_STATEMENTS"); form && *form && !oneOf(form, kStatementForms))
        lines.push_back("Warning: " + quotedSetting("DB_STATEMENTS", form) + " is not named or unnamed; using " +
                        std::string(kStatementForms[0]));

    // Only verify-ca and verify-full know that they speak to the server.
    if (mode == "verify-ca" || mode == "verify-full" || !oneOf(mode, kSslModes)) return;
    for (std::size_t from = 0; from <= cfg.DB_HOST.size();) {
        std::size_t comma = std::min(cfg.DB_HOST.find(',', from), cfg.DB_HOST.size());
        std::string_view host = std::string_view(cfg.DB_HOST).substr(from, comma - from);
        from = comma + 1;
        if (onThisMachine(host)) continue;
        const std::string risk = mode == "require"
                                     ? "the database server's certificate is not checked, so anyone on the way can "
                                       "pose as it"
                                     : "students' names and addresses may cross the network in the clear";
        lines.push_back("Warning: " + quotedSetting("DB_SSLMODE", mode) + " with " + quotedSetting("DB_HOST", host) +
                        ", which is not this machine: " + risk + "; use verify-full with DB_SSLROOTCERT");
        return;
    }
}

// Lines for the auth log's settings, and for a client of Google that has
// half its credentials (Google refuses every exchange then).
void checkOperatorSettings(const Config& cfg, std::vector<std::string>& lines) {
    if (const char* format = std::getenv("AUTH_LOG_FORMAT"); format && *format && !oneOf(format, kAuthLogFormats))
        lines.push_back("Warning: " + quotedSetting("AUTH_LOG_FORMAT", format) + " is not text or json; using text");
    for (const std::string& entry : http::parseAddressRanges(cfg.TRUSTED_PROXIES).refused)
        lines.push_back("Warning: " + quotedSetting("TRUSTED_PROXIES", cfg.TRUSTED_PROXIES) + " holds " +
                        escape::quote(entry) + ", which is not an address or a CIDR range; it is left out");
    if (!cfg.OAUTH_CLIENT_ID.empty() && cfg.OAUTH_CLIENT_SECRET.empty())
        lines.push_back(
            "Warning: OAUTH_CLIENT_ID is set and OAUTH_CLIENT_SECRET is empty: Google refuses every "
            "sign-in's token exchange (invalid_client)");
    if (cfg.OAUTH_CLIENT_ID.empty() && !cfg.OAUTH_CLIENT_SECRET.empty())
        lines.push_back(
            "Warning: OAUTH_CLIENT_SECRET is set and OAUTH_CLIENT_ID is empty: Google refuses every "
            "sign-in (invalid_client)");
    if (auto url = http::parseUrl(cfg.OAUTH_REDIRECT_URL);
        url && url->target.substr(0, url->target.find('?')) != kCallbackPath)
        lines.push_back("Warning: " + quotedSetting("OAUTH_REDIRECT_URL", cfg.OAUTH_REDIRECT_URL) +
                        " does not lead to " + std::string(kCallbackPath) +
                        ", the callback's route; Google sends the browser there only if a proxy in front maps it");
}

}  // namespace

std::int64_t parsePort(const char* text) {
    if (!text || !*text) return kDefaultPort;
    return wholeNumber(text).value_or(kDefaultPort);
}

std::int64_t parseSessionIdleTimeout(const char* text, std::int64_t maxAge) {
    if (!text || !*text) return 0;
    const auto n = wholeNumber(text);
    return n && (*n == 0 || (*n >= kMinIdleTimeout && *n <= maxAge)) ? *n : 0;
}

std::int64_t parseMaxPerStudent(const char* text) {
    if (!text || !*text) return kDefaultMaxPerStudent;
    const auto n = wholeNumber(text);
    return n && *n >= 1 && *n <= kMaxPerStudent ? *n : kDefaultMaxPerStudent;
}

std::int64_t parseMaxOpenConns(const char* text) {
    if (!text || !*text) return kDefaultMaxOpenConns;
    return connectionCount(text).value_or(kDefaultMaxOpenConns);
}

std::int64_t parseShutdownDelay(const char* text) {
    return secondsOr(text, kShutdownDelay);
}

std::int64_t parseMaxIdleConns(const char* text) {
    if (!text || !*text) return kDefaultMaxIdleConns;
    return connectionCount(text).value_or(kDefaultMaxIdleConns);
}

std::int64_t parseSessionMaxAge(const char* text) {
    return secondsOr(text, kSessionMaxAge);
}

std::int64_t parseSessionCacheSeconds(const char* text) {
    return secondsOr(text, kSessionCacheSeconds);
}

std::int64_t parseGoogleTimeout(const char* text) {
    return secondsOr(text, kGoogleTimeout);
}

std::int64_t parseConnectTimeout(const char* text) {
    return secondsOr(text, kConnectTimeout);
}

std::int64_t parseDeadPeerTimeout(const char* text) {
    return secondsOr(text, kDeadPeerTimeout);
}

std::int64_t parseTimeout(const char* text, std::int64_t fallback) {
    return secondsOr(text, {0, kMaxTimeout, fallback});
}

std::int64_t parseMaxConnections(const char* text, std::uint64_t openFiles) {
    if (text && *text)
        if (auto count = maxConnections(text)) return *count;
    std::uint64_t room = openFiles > kReservedFiles ? openFiles - kReservedFiles : 1;
    return static_cast<std::int64_t>(std::min(room, kMostDefaultConnections));
}

std::int64_t parseBufferBudget(const char* text) {
    if (!text || !*text) return kDefaultBufferBudget;
    return bufferBudget(text).value_or(kDefaultBufferBudget);
}

std::string parseStatements(const char* text) {
    if (text && oneOf(text, kStatementForms)) return text;
    return std::string(kStatementForms[0]);
}

std::string parseAuthLogFormat(const char* text) {
    if (text && oneOf(text, kAuthLogFormats)) return text;
    return std::string(kAuthLogFormats[0]);
}

std::string parseInstitutionName(const char* text) {
    if (text && institutionName(text)) return text;
    return std::string(kDefaultInstitution);
}

std::string parseSignedInUrl(const char* text, std::string_view returnToHosts) {
    if (text && returnToOf(returnToHosts).usable(text)) return text;
    return std::string(kDefaultSignedInUrl);
}

std::string parseCookieDomain(const char* text, std::string_view redirectURL) {
    if (text && holdsRedirectHost(text, redirectURL)) return escape::lowered(text);
    return {};
}

std::vector<std::string> checkSettings(const Config& cfg) {
    std::vector<std::string> lines;
    const std::pair<const char*, const SecondsRule*> secondsSettings[] = {
        {"SHUTDOWN_DELAY", &kShutdownDelay},
        {"SESSION_MAX_AGE", &kSessionMaxAge},
        {"SESSION_CACHE_SECONDS", &kSessionCacheSeconds},
        {"GOOGLE_TIMEOUT", &kGoogleTimeout},
        {"DB_CONNECT_TIMEOUT", &kConnectTimeout},
        {"DB_DEAD_PEER_TIMEOUT", &kDeadPeerTimeout},
        {"HTTP_READ_TIMEOUT", &kReadTimeout},
        {"HTTP_IDLE_TIMEOUT", &kIdleTimeout},
        {"HTTP_WRITE_TIMEOUT", &kWriteTimeout},
    };
    if (const char* port = std::getenv("PORT"); port && *port && !wholeNumber(port))
        lines.push_back("Warning: " + quotedSetting("PORT", port) + " is not a whole number; listening on port " +
                        std::to_string(kDefaultPort));
    if (const char* idle = std::getenv("DB_MAX_IDLE_CONNS"); idle && *idle && !connectionCount(idle))
        lines.push_back("Warning: " + quotedSetting("DB_MAX_IDLE_CONNS", idle) +
                        " is not a whole number from 0 up; keeping at most " + std::to_string(kDefaultMaxIdleConns) +
                        " idle database connections");
    if (const char* open = std::getenv("DB_MAX_OPEN_CONNS"); open && *open && !connectionCount(open))
        lines.push_back("Warning: " + quotedSetting("DB_MAX_OPEN_CONNS", open) +
                        " is not a whole number from 0 up; opening at most " + std::to_string(kDefaultMaxOpenConns) +
                        " database connections at once");
    for (const auto& [name, rule] : secondsSettings) {
        const char* text = std::getenv(name);
        if (!text || !*text || seconds(text, *rule)) continue;
        lines.push_back("Warning: " + quotedSetting(name, text) + " is not a whole number of seconds from " +
                        std::to_string(rule->min) + " to " + std::to_string(rule->max) + "; using " +
                        std::to_string(rule->fallback));
    }
    if (const char* idle = std::getenv("SESSION_IDLE_TIMEOUT");
        idle && *idle && parseSessionIdleTimeout(idle, cfg.SESSION_MAX_AGE) != wholeNumber(idle))
        lines.push_back("Warning: " + quotedSetting("SESSION_IDLE_TIMEOUT", idle) +
                        " is neither 0 nor a whole number of seconds from " + std::to_string(kMinIdleTimeout) +
                        " to SESSION_MAX_AGE (" + std::to_string(cfg.SESSION_MAX_AGE) + "); using 0, no idle time-out");
    if (const char* most = std::getenv("SESSION_MAX_PER_STUDENT");
        most && *most && parseMaxPerStudent(most) != wholeNumber(most))
        lines.push_back("Warning: " + quotedSetting("SESSION_MAX_PER_STUDENT", most) +
                        " is not a whole number from 1 to " + std::to_string(kMaxPerStudent) + "; using " +
                        std::to_string(kDefaultMaxPerStudent));
    checkEmailDomains(cfg, lines);

    if (const char* text = std::getenv("MAX_CONNECTIONS"); text && *text && !maxConnections(text))
        lines.push_back("Warning: " + quotedSetting("MAX_CONNECTIONS", text) +
                        " is not a whole number from 1 up; using " + std::to_string(cfg.MAX_CONNECTIONS) +
                        ", the open-files limit less " + std::to_string(kReservedFiles) + " (at most " +
                        std::to_string(kMostDefaultConnections) + ")");
    if (const char* text = std::getenv("HTTP_BUFFER_BUDGET"); text && *text && !bufferBudget(text))
        lines.push_back("Warning: " + quotedSetting("HTTP_BUFFER_BUDGET", text) +
                        " is not a whole number of MiB from " + std::to_string(kMinBufferBudget) + " to " +
                        std::to_string(kMaxBufferBudget) + "; using " + std::to_string(kDefaultBufferBudget));

    auto redirect = originOf(cfg.OAUTH_REDIRECT_URL);
    if (!redirect || (redirect->scheme != "http" && redirect->scheme != "https"))
        lines.push_back("Warning: " + quotedSetting("OAUTH_REDIRECT_URL", cfg.OAUTH_REDIRECT_URL) +
                        " is not an absolute http or https address; Google cannot send the browser back to it");

    if (!cfg.OAUTH_CLIENT_ID.empty()) {
        const std::pair<std::string_view, const std::string*> endpoints[] = {
            {"GOOGLE_AUTH_URL", &cfg.GOOGLE_AUTH_URL},
            {"GOOGLE_TOKEN_URL", &cfg.GOOGLE_TOKEN_URL},
            {"GOOGLE_USERINFO_URL", &cfg.GOOGLE_USERINFO_URL},
        };
        for (const auto& [name, url] : endpoints) {
            auto origin = originOf(*url);
            if (origin && (origin->scheme == "https" || http::isLoopbackHost(origin->host))) continue;
            lines.push_back("Warning: " + quotedSetting(name, *url) +
                            " is not https: codes and tokens would cross the network in the clear");
        }
    }
    checkDatabaseSettings(cfg, lines);
    checkPageSettings(cfg, lines);
    checkOperatorSettings(cfg, lines);
    return lines;
}

Config LoadConfig() {
    console::println("Loading config vars....");
    return readConfig();
}

Config readConfig() {
    Config cfg;
    cfg.PORT = parsePort(std::getenv("PORT"));
    cfg.DB_URI = env("DB_URI");
    cfg.DB_HOST = env("DB_HOST");
    cfg.DB_NAME = env("DB_NAME");
    cfg.DB_PASSWORD = env("DB_PASSWORD");
    cfg.DB_PORT = env("DB_PORT");
    cfg.DB_USER = env("DB_USER");
    cfg.OAUTH_CLIENT_ID = env("OAUTH_CLIENT_ID");
    cfg.OAUTH_CLIENT_SECRET = env("OAUTH_CLIENT_SECRET");
    cfg.OAUTH_REDIRECT_URL =
        envOr("OAUTH_REDIRECT_URL", "http://localhost:" + std::to_string(cfg.PORT) + "/api/auth/google/callback");
    cfg.GOOGLE_AUTH_URL = envOr("GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/auth");
    cfg.GOOGLE_TOKEN_URL = envOr("GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
    cfg.GOOGLE_USERINFO_URL = envOr("GOOGLE_USERINFO_URL", "https://www.googleapis.com/oauth2/v2/userinfo");
    cfg.ALLOWED_EMAIL_DOMAIN = env("ALLOWED_EMAIL_DOMAIN");
    cfg.SHUTDOWN_DELAY = parseShutdownDelay(std::getenv("SHUTDOWN_DELAY"));
    cfg.METRICS_ADDR = env("METRICS_ADDR");
    cfg.DB_MAX_IDLE_CONNS = parseMaxIdleConns(std::getenv("DB_MAX_IDLE_CONNS"));
    cfg.DB_MAX_OPEN_CONNS = parseMaxOpenConns(std::getenv("DB_MAX_OPEN_CONNS"));
    cfg.SESSION_MAX_AGE = parseSessionMaxAge(std::getenv("SESSION_MAX_AGE"));
    cfg.SESSION_CACHE_SECONDS = parseSessionCacheSeconds(std::getenv("SESSION_CACHE_SECONDS"));
    cfg.SESSION_IDLE_TIMEOUT = parseSessionIdleTimeout(std::getenv("SESSION_IDLE_TIMEOUT"), cfg.SESSION_MAX_AGE);
    cfg.SESSION_MAX_PER_STUDENT = parseMaxPerStudent(std::getenv("SESSION_MAX_PER_STUDENT"));
    cfg.GOOGLE_TIMEOUT = parseGoogleTimeout(std::getenv("GOOGLE_TIMEOUT"));

    cfg.HTTP_READ_TIMEOUT = secondsOr(std::getenv("HTTP_READ_TIMEOUT"), kReadTimeout);
    cfg.HTTP_IDLE_TIMEOUT = secondsOr(std::getenv("HTTP_IDLE_TIMEOUT"), kIdleTimeout);
    cfg.HTTP_WRITE_TIMEOUT = secondsOr(std::getenv("HTTP_WRITE_TIMEOUT"), kWriteTimeout);
    cfg.MAX_CONNECTIONS = parseMaxConnections(std::getenv("MAX_CONNECTIONS"), openFilesLimit());
    cfg.HTTP_BUFFER_BUDGET = parseBufferBudget(std::getenv("HTTP_BUFFER_BUDGET"));

    cfg.DB_TARGET_SESSION_ATTRS = env("DB_TARGET_SESSION_ATTRS");
    cfg.DB_SSLMODE = env("DB_SSLMODE");
    cfg.DB_SSLROOTCERT = env("DB_SSLROOTCERT");
    cfg.DB_STATEMENTS = parseStatements(std::getenv("DB_STATEMENTS"));
    cfg.DB_CONNECT_TIMEOUT = parseConnectTimeout(std::getenv("DB_CONNECT_TIMEOUT"));
    cfg.DB_DEAD_PEER_TIMEOUT = parseDeadPeerTimeout(std::getenv("DB_DEAD_PEER_TIMEOUT"));

    cfg.INSTITUTION_NAME = parseInstitutionName(std::getenv("INSTITUTION_NAME"));
    cfg.RETURN_TO_HOSTS = env("RETURN_TO_HOSTS");
    cfg.SIGNED_IN_URL = parseSignedInUrl(std::getenv("SIGNED_IN_URL"), cfg.RETURN_TO_HOSTS);
    cfg.SESSION_COOKIE_DOMAIN = parseCookieDomain(std::getenv("SESSION_COOKIE_DOMAIN"), cfg.OAUTH_REDIRECT_URL);

    cfg.AUTH_LOG = env("AUTH_LOG");
    cfg.AUTH_LOG_FORMAT = parseAuthLogFormat(std::getenv("AUTH_LOG_FORMAT"));
    cfg.TRUSTED_PROXIES = env("TRUSTED_PROXIES");
    return cfg;
}

}  // namespace configs
