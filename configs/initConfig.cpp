#include "configs/initConfig.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console/console.hpp"

namespace configs {

namespace {

constexpr std::int64_t kDefaultPort = 8080;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string envOr(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

std::int64_t parsePort(const char* text) {
    if (!text || !*text) return kDefaultPort;
    std::string_view s(text);
    // from_chars takes "-" but not "+".
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-' || s.front() == '+') return kDefaultPort;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return kDefaultPort;
    return value;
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
    return cfg;
}

}  // namespace configs
