/*
 * Fills a Config from one table, kSettings, whose rows tie a variable's name to a member and to
 * the rule for its text. readSettings walks the rows, parses each text, stores the result and
 * gathers the warnings; it gets its texts and the open-files limit from outside, so it does not
 * touch the process's environment itself. readAndWarn supplies both from the process and prints
 * the warnings. A rule sees the Config as filled so far, which makes the order of the rows part of
 * the behaviour.
 */
#include "configs/initConfig.hpp"

#include <sys/resource.h>

#include <cstdlib>

#include "configs/settingRules.hpp"
#include "console/console.hpp"

namespace configs {

namespace {

// The values libpq knows for sslmode and target_session_attrs; any other
// makes every connection attempt fail.
constexpr std::string_view kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::string_view kSessionAttrs[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
// openDB compares with "unnamed" and takes any other text as named, so a change of spelling here
// must be made there too.
constexpr std::string_view kStatementForms[] = {"named", "unnamed"};
// The code that writes the auth log for a revocation compares with "json" and takes any other text
// as the text format.
constexpr std::string_view kAuthLogFormats[] = {"text", "json"};

// 0 is within the range because it has a meaning of its own for these settings: no delay, no
// caching, no limit, or the kernel's own timing.
constexpr Rule kToAnHour = whole(0, 3600, "seconds");
// The time-outs of the public port, as the most widely deployed web server
// bounds them.
constexpr Rule kToADay = whole(0, 86400, "seconds");

// Every setting, in the order of their warnings; a rule that reads another
// setting comes after it.
constexpr Setting kSettings[] = {
    {"PORT", &Config::PORT, whole(kLeast, kMost).instead("listening on port ")},
    {"DB_MAX_IDLE_CONNS", &Config::DB_MAX_IDLE_CONNS,
     whole(0, kMost).instead("keeping at most ", " idle database connections")},
    {"DB_MAX_OPEN_CONNS", &Config::DB_MAX_OPEN_CONNS,
     whole(0, kMost).instead("opening at most ", " database connections at once")},
    {"SHUTDOWN_DELAY", &Config::SHUTDOWN_DELAY, kToAnHour},
    {"SESSION_MAX_AGE", &Config::SESSION_MAX_AGE, whole(60, 31'536'000, "seconds")},
    {"SESSION_CACHE_SECONDS", &Config::SESSION_CACHE_SECONDS, kToAnHour},
    {"GOOGLE_TIMEOUT", &Config::GOOGLE_TIMEOUT, kToAnHour},
    {"DB_CONNECT_TIMEOUT", &Config::DB_CONNECT_TIMEOUT, kToAnHour},
    {"DB_DEAD_PEER_TIMEOUT", &Config::DB_DEAD_PEER_TIMEOUT, kToAnHour},
    {"HTTP_READ_TIMEOUT", &Config::HTTP_READ_TIMEOUT, kToADay},
    {"HTTP_IDLE_TIMEOUT", &Config::HTTP_IDLE_TIMEOUT, kToADay},
    {"HTTP_WRITE_TIMEOUT", &Config::HTTP_WRITE_TIMEOUT, kToADay},
    // Shorter idle time-outs would have the bookkeeping of use write more
    // often than once a minute per session.
    {"SESSION_IDLE_TIMEOUT", &Config::SESSION_IDLE_TIMEOUT,
     whole(300, kMost, "seconds", Kind::IdleTimeout).instead("using ", ", no idle time-out")},
    {"SESSION_MAX_PER_STUDENT", &Config::SESSION_MAX_PER_STUDENT, whole(1, 1000)},
    {"ALLOWED_EMAIL_DOMAIN", &Config::ALLOWED_EMAIL_DOMAIN, checked(Kind::Domains)},
    {"MAX_CONNECTIONS", &Config::MAX_CONNECTIONS, whole(1, kMost, {}, Kind::Connections)},
    // The largest request holds about 3 MiB, so the least lets a few of
    // them be read at once.
    {"HTTP_BUFFER_BUDGET", &Config::HTTP_BUFFER_BUDGET, whole(16, std::int64_t{1} << 20, "MiB")},
    {"METRICS_ADDR", &Config::METRICS_ADDR},
    {"OAUTH_CLIENT_ID", &Config::OAUTH_CLIENT_ID},
    {"OAUTH_REDIRECT_URL", &Config::OAUTH_REDIRECT_URL, checked(Kind::RedirectUrl)},
    {"GOOGLE_AUTH_URL", &Config::GOOGLE_AUTH_URL, checked(Kind::Endpoint)},
    {"GOOGLE_TOKEN_URL", &Config::GOOGLE_TOKEN_URL, checked(Kind::Endpoint)},
    {"GOOGLE_USERINFO_URL", &Config::GOOGLE_USERINFO_URL, checked(Kind::Endpoint)},
    {"DB_URI", &Config::DB_URI},
    {"DB_HOST", &Config::DB_HOST},
    {"DB_SSLMODE", &Config::DB_SSLMODE, listed(Kind::TransportSecurity, kSslModes)},
    {"DB_TARGET_SESSION_ATTRS", &Config::DB_TARGET_SESSION_ATTRS, listed(Kind::Known, kSessionAttrs)},
    {"DB_PORT", &Config::DB_PORT, checked(Kind::Ports)},
    {"DB_STATEMENTS", &Config::DB_STATEMENTS, listed(Kind::Word, kStatementForms)},
    {"DB_NAME", &Config::DB_NAME},
    {"DB_USER", &Config::DB_USER},
    {"DB_PASSWORD", &Config::DB_PASSWORD},
    {"DB_SSLROOTCERT", &Config::DB_SSLROOTCERT},
    {"INSTITUTION_NAME", &Config::INSTITUTION_NAME, checked(Kind::InstitutionName)},
    {"RETURN_TO_HOSTS", &Config::RETURN_TO_HOSTS, checked(Kind::ReturnToHosts)},
    {"SIGNED_IN_URL", &Config::SIGNED_IN_URL, checked(Kind::SignedInUrl)},
    {"SESSION_COOKIE_DOMAIN", &Config::SESSION_COOKIE_DOMAIN, checked(Kind::CookieDomain)},
    {"AUTH_LOG", &Config::AUTH_LOG},
    {"AUTH_LOG_FORMAT", &Config::AUTH_LOG_FORMAT, listed(Kind::Word, kAuthLogFormats)},
    {"TRUSTED_PROXIES", &Config::TRUSTED_PROXIES, checked(Kind::Proxies)},
    {"OAUTH_CLIENT_SECRET", &Config::OAUTH_CLIENT_SECRET, checked(Kind::ClientSecret)},
};

// Gives the soft limit, which main raises before the settings are loaded; read earlier, it would
// make the default of MAX_CONNECTIONS too small. If the limit cannot be read, 1024 stands in,
// which after the 64 held back leaves 960 connections. No limit becomes the largest number, and
// the default's cap of 16384 then decides.
std::uint64_t openFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

Config readAndWarn() {
    Settings settings = readSettings(
        [](const char* name) {
            // getenv gives null for an unset variable, and a string_view must not be built from
            // null. Unset and empty thus look the same to the rules. The view points into the
            // environment, which must not change while the setting is parsed.
            const char* value = std::getenv(name);
            return value ? std::string_view(value) : std::string_view();
        },
        openFilesLimit());
    for (const std::string& line : settings.warnings) console::println(line);
    // The move is needed: a member of a local variable is not moved implicitly on return, so all
    // the strings would be copied.
    return std::move(settings.config);
}

}  // namespace

Settings readSettings(const Lookup& lookup, std::uint64_t openFiles) {
    Settings out;
    for (const Setting& s : kSettings) {
        // The rule gets the half-filled Config, where later rows still hold their initializers.
        // The default of OAUTH_REDIRECT_URL contains PORT, for instance; with PORT set to 9000 but
        // placed after it, that default would still say 8080.
        Parsed p = parse(s, lookup(s.name), {out.config, openFiles});
        // A row fills one member, the number if it has one and the text otherwise. A row without a
        // number must therefore name a text, since using a null member pointer is undefined.
        if (s.number)
            out.config.*s.number = p.number;
        else
            out.config.*s.text = std::move(p.text);
        // Appended row by row, so the warnings keep the table's order.
        for (std::string& line : p.warnings) out.warnings.push_back(std::move(line));
    }
    return out;
}

Config LoadConfig() {
    // Printed before the reading starts, so that it stands above the warnings.
    console::println("Loading config vars....");
    return readAndWarn();
}

// Warnings still go to the console, so a caller that keeps standard output for its answer must
// redirect the console first, as runSessions does.
Config readConfig() {
    return readAndWarn();
}

}  // namespace configs
