#include "configs/initConfig.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "console/console.hpp"

namespace configs {

namespace {

constexpr std::int64_t kDefaultPort = 8080;
constexpr std::int64_t kMaxShutdownDelay = 3600;
constexpr std::int64_t kDefaultMaxIdleConns = 2;

// The time-outs of the public port, as the most widely deployed web
// server has them, and the descriptors kept back from MAX_CONNECTIONS for
// the pools, files and the metrics port.
constexpr std::int64_t kDefaultReadTimeout = 60;
constexpr std::int64_t kDefaultIdleTimeout = 75;
constexpr std::int64_t kDefaultWriteTimeout = 60;
constexpr std::int64_t kMaxTimeout = 86400;
constexpr std::uint64_t kReservedFiles = 64;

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

std::optional<std::int64_t> shutdownDelay(std::string_view s) {
    auto seconds = wholeNumber(s);
    if (!seconds || *seconds < 0 || *seconds > kMaxShutdownDelay) return std::nullopt;
    return seconds;
}

std::optional<std::int64_t> maxIdleConns(std::string_view s) {
    auto count = wholeNumber(s);
    if (!count || *count < 0) return std::nullopt;
    return count;
}

std::optional<std::int64_t> timeout(std::string_view s) {
    auto seconds = wholeNumber(s);
    if (!seconds || *seconds < 0 || *seconds > kMaxTimeout) return std::nullopt;
    return seconds;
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

std::string lowered(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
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
    return Origin{lowered(url.substr(0, sep)), lowered(host)};
}

bool loopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string quotedSetting(std::string_view name, std::string_view value) {
    return std::string(name) + " \"" + std::string(value) + "\"";
}

}  // namespace

std::int64_t parsePort(const char* text) {
    if (!text || !*text) return kDefaultPort;
    return wholeNumber(text).value_or(kDefaultPort);
}

std::int64_t parseShutdownDelay(const char* text) {
    if (!text || !*text) return 0;
    return shutdownDelay(text).value_or(0);
}

std::int64_t parseMaxIdleConns(const char* text) {
    if (!text || !*text) return kDefaultMaxIdleConns;
    return maxIdleConns(text).value_or(kDefaultMaxIdleConns);
}

std::int64_t parseTimeout(const char* text, std::int64_t fallback) {
    if (!text || !*text) return fallback;
    return timeout(text).value_or(fallback);
}

std::int64_t parseMaxConnections(const char* text, std::uint64_t openFiles) {
    if (text && *text)
        if (auto count = maxConnections(text)) return *count;
    std::uint64_t room = openFiles > kReservedFiles ? openFiles - kReservedFiles : 1;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(room, INT64_MAX));
}

std::vector<std::string> CheckSettings(const Config& cfg) {
    std::vector<std::string> lines;
    if (const char* port = std::getenv("PORT"); port && *port && !wholeNumber(port))
        lines.push_back("Warning: " + quotedSetting("PORT", port) + " is not a whole number; listening on port " +
                        std::to_string(kDefaultPort));
    if (const char* delay = std::getenv("SHUTDOWN_DELAY"); delay && *delay && !shutdownDelay(delay))
        lines.push_back("Warning: " + quotedSetting("SHUTDOWN_DELAY", delay) +
                        " is not a whole number of seconds from 0 to " + std::to_string(kMaxShutdownDelay) +
                        "; using 0");
    if (const char* idle = std::getenv("DB_MAX_IDLE_CONNS"); idle && *idle && !maxIdleConns(idle))
        lines.push_back("Warning: " + quotedSetting("DB_MAX_IDLE_CONNS", idle) +
                        " is not a whole number from 0 up; keeping at most " + std::to_string(kDefaultMaxIdleConns) +
                        " idle database connections");

    const std::pair<const char*, std::int64_t> timeouts[] = {
        {"HTTP_READ_TIMEOUT", kDefaultReadTimeout},
        {"HTTP_IDLE_TIMEOUT", kDefaultIdleTimeout},
        {"HTTP_WRITE_TIMEOUT", kDefaultWriteTimeout},
    };
    for (const auto& [name, fallback] : timeouts)
        if (const char* text = std::getenv(name); text && *text && !timeout(text))
            lines.push_back("Warning: " + quotedSetting(name, text) + " is not a whole number of seconds from 0 to " +
                            std::to_string(kMaxTimeout) + "; using " + std::to_string(fallback));
    if (const char* text = std::getenv("MAX_CONNECTIONS"); text && *text && !maxConnections(text))
        lines.push_back("Warning: " + quotedSetting("MAX_CONNECTIONS", text) +
                        " is not a whole number from 1 up; using " + std::to_string(cfg.MAX_CONNECTIONS) +
                        ", the open-files limit less " + std::to_string(kReservedFiles));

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
            if (origin && (origin->scheme == "https" || loopback(origin->host))) continue;
            lines.push_back("Warning: " + quotedSetting(name, *url) +
                            " is not https: codes and tokens would cross the network in the clear");
        }
    }
    return lines;
}

Config LoadConfig() {
    console::println("Loading config vars....");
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
    cfg.OAUTH_REDIRECT_URL = envOr("OAUTH_REDIRECT_URL", "http://localhost:8080/api/auth/google/callback");
    cfg.GOOGLE_AUTH_URL = envOr("GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/auth");
    cfg.GOOGLE_TOKEN_URL = envOr("GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token");
    cfg.GOOGLE_USERINFO_URL = envOr("GOOGLE_USERINFO_URL", "https://www.googleapis.com/oauth2/v2/userinfo");
    cfg.ALLOWED_EMAIL_DOMAIN = env("ALLOWED_EMAIL_DOMAIN");
    cfg.SHUTDOWN_DELAY = parseShutdownDelay(std::getenv("SHUTDOWN_DELAY"));
    cfg.METRICS_ADDR = env("METRICS_ADDR");
    cfg.DB_MAX_IDLE_CONNS = parseMaxIdleConns(std::getenv("DB_MAX_IDLE_CONNS"));

    cfg.HTTP_READ_TIMEOUT = parseTimeout(std::getenv("HTTP_READ_TIMEOUT"), kDefaultReadTimeout);
    cfg.HTTP_IDLE_TIMEOUT = parseTimeout(std::getenv("HTTP_IDLE_TIMEOUT"), kDefaultIdleTimeout);
    cfg.HTTP_WRITE_TIMEOUT = parseTimeout(std::getenv("HTTP_WRITE_TIMEOUT"), kDefaultWriteTimeout);
    cfg.MAX_CONNECTIONS = parseMaxConnections(std::getenv("MAX_CONNECTIONS"), openFilesLimit());
    return cfg;
}

}  // namespace configs
