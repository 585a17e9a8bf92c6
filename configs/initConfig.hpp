#pragma once
// The service's settings, read once from the environment at start-up and
// shared read-only afterwards.

#include <cstdint>
#include <string>

namespace configs {

struct Config {
    std::string DB_URI;
    std::string DB_HOST;
    std::string DB_PORT;
    std::int64_t PORT = 8080;
    std::string DB_PASSWORD;
    std::string DB_NAME;
    std::string DB_USER;
    std::string OAUTH_CLIENT_ID;
    std::string OAUTH_CLIENT_SECRET;
    // Where the browser reaches the callback route, and Google's endpoints;
    // settable so a deployment or a local stand-in can point elsewhere.
    std::string OAUTH_REDIRECT_URL;
    std::string GOOGLE_AUTH_URL;
    std::string GOOGLE_TOKEN_URL;
    std::string GOOGLE_USERINFO_URL;
    // When set, only addresses of this domain may sign in.
    std::string ALLOWED_EMAIL_DOMAIN;
};

// Prints "Loading config vars...." and reads every setting. Cannot fail: an
// unset variable is empty, an unusable PORT is 8080.
Config LoadConfig();

// PORT's rule: a whole decimal integer with an optional sign that fits 64
// bits, otherwise 8080.
std::int64_t parsePort(const char* text);

}  // namespace configs
