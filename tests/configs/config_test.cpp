#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "configs/initConfig.hpp"

namespace {

// Every variable the service reads.
constexpr const char* kSettings[] = {
    "DB_URI",
    "DB_HOST",
    "DB_PORT",
    "PORT",
    "DB_NAME",
    "DB_USER",
    "OAUTH_CLIENT_ID",
    "OAUTH_CLIENT_SECRET",
    "OAUTH_REDIRECT_URL",
    "GOOGLE_AUTH_URL",
    "GOOGLE_TOKEN_URL",
    "GOOGLE_USERINFO_URL",
    "ALLOWED_EMAIL_DOMAIN",
    "SHUTDOWN_DELAY",
    "METRICS_ADDR",
    "DB_MAX_IDLE_CONNS",
    "GOOGLE_TIMEOUT",
    "SESSION_MAX_AGE",
    "SESSION_CACHE_SECONDS",
    "SESSION_IDLE_TIMEOUT",
    "SESSION_MAX_PER_STUDENT",
    "DB_MAX_OPEN_CONNS",
    "HTTP_READ_TIMEOUT",
    "HTTP_IDLE_TIMEOUT",
    "HTTP_WRITE_TIMEOUT",
    "MAX_CONNECTIONS",
    "HTTP_BUFFER_BUDGET",
    "DB_TARGET_SESSION_ATTRS",
    "DB_SSLMODE",
    "DB_SSLROOTCERT",
    "DB_STATEMENTS",
    "INSTITUTION_NAME",
    "SIGNED_IN_URL",
    "SESSION_COOKIE_DOMAIN",
    "RETURN_TO_HOSTS",
    "AUTH_LOG",
    "AUTH_LOG_FORMAT",
    "TRUSTED_PROXIES",
    "DB_CONNECT_TIMEOUT",
    "DB_DEAD_PEER_TIMEOUT",
};

// MAX_CONNECTIONS's default in this process.
std::int64_t openFilesLess64() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return std::min<std::int64_t>(static_cast<std::int64_t>(limit.rlim_cur) - 64, 16384);
}

TEST(ParsePort, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 8080},
        {"", 8080},
        {"9090", 9090},
        {"+9090", 9090},
        {"-1", -1},
        {"0", 0},
        {"abc", 8080},
        {"80x", 8080},
        {" 80", 8080},
        {"++80", 8080},
        {"+-80", 8080},
        {"+", 8080},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 8080},
        {"-9223372036854775809", 8080},
    };
    for (const auto& c : cases) EXPECT_EQ(configs::parsePort(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(LoadConfig, ReadsVariablesAsFoundAndDefaultsTheRest) {
    for (const char* name : kSettings) unsetenv(name);
    setenv("DB_PASSWORD", " p'w\\ ", 1);
    setenv("DB_PORT", " 5432 ", 1);
    testing::internal::CaptureStdout();
    configs::Config cfg = configs::LoadConfig();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading config vars....\n");
    EXPECT_EQ(cfg.PORT, 8080);
    EXPECT_EQ(cfg.DB_PASSWORD, " p'w\\ ");
    EXPECT_EQ(cfg.DB_PORT, " 5432 ");
    EXPECT_EQ(cfg.DB_HOST, "");
    EXPECT_EQ(cfg.OAUTH_CLIENT_ID, "");
    EXPECT_EQ(cfg.OAUTH_REDIRECT_URL, "http://localhost:8080/api/auth/google/callback");
    EXPECT_EQ(cfg.GOOGLE_AUTH_URL, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(cfg.GOOGLE_TOKEN_URL, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(cfg.GOOGLE_USERINFO_URL, "https://www.googleapis.com/oauth2/v2/userinfo");
    EXPECT_EQ(cfg.ALLOWED_EMAIL_DOMAIN, "");
    EXPECT_EQ(cfg.SHUTDOWN_DELAY, 0);
    EXPECT_EQ(cfg.METRICS_ADDR, "");
    EXPECT_EQ(cfg.DB_MAX_IDLE_CONNS, 2);
    EXPECT_EQ(cfg.GOOGLE_TIMEOUT, 30);
    EXPECT_EQ(cfg.HTTP_READ_TIMEOUT, 60);
    EXPECT_EQ(cfg.HTTP_IDLE_TIMEOUT, 75);
    EXPECT_EQ(cfg.HTTP_WRITE_TIMEOUT, 60);
    EXPECT_EQ(cfg.MAX_CONNECTIONS, openFilesLess64());
    EXPECT_EQ(cfg.HTTP_BUFFER_BUDGET, 256);
    EXPECT_EQ(cfg.DB_CONNECT_TIMEOUT, 10);
    EXPECT_EQ(cfg.DB_DEAD_PEER_TIMEOUT, 30);
    EXPECT_EQ(cfg.SESSION_IDLE_TIMEOUT, 0);
    EXPECT_EQ(cfg.SESSION_MAX_PER_STUDENT, 20);

    // The administrator's commands read the same without a word.
    setenv("SESSION_IDLE_TIMEOUT", "600", 1);
    setenv("SESSION_MAX_PER_STUDENT", "3", 1);
    testing::internal::CaptureStdout();
    const configs::Config read = configs::readConfig();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read.DB_PASSWORD, " p'w\\ ");
    EXPECT_EQ(read.SESSION_IDLE_TIMEOUT, 600);
    EXPECT_EQ(read.SESSION_MAX_PER_STUDENT, 3);
    for (const char* name : kSettings) unsetenv(name);
}

TEST(LoadConfig, ReadsTheTimeOutsAndTheConnectionBound) {
    for (const char* name : kSettings) unsetenv(name);
    setenv("HTTP_READ_TIMEOUT", "5", 1);
    setenv("HTTP_IDLE_TIMEOUT", "0", 1);
    setenv("HTTP_WRITE_TIMEOUT", "soon", 1);
    setenv("MAX_CONNECTIONS", "100", 1);
    setenv("HTTP_BUFFER_BUDGET", "64", 1);
    testing::internal::CaptureStdout();
    configs::Config cfg = configs::LoadConfig();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.HTTP_READ_TIMEOUT, 5);
    EXPECT_EQ(cfg.HTTP_IDLE_TIMEOUT, 0);
    EXPECT_EQ(cfg.HTTP_WRITE_TIMEOUT, 60);
    EXPECT_EQ(cfg.MAX_CONNECTIONS, 100);
    EXPECT_EQ(cfg.HTTP_BUFFER_BUDGET, 64);
    for (const char* name : kSettings) unsetenv(name);
}

TEST(LoadConfig, TheDefaultRedirectAddressNamesThePortServed) {
    const struct {
        const char* port;
        const char* redirect;  // nullptr: unset
        std::string want;
    } cases[] = {
        {"9090", nullptr, "http://localhost:9090/api/auth/google/callback"},
        {"+9090", "", "http://localhost:9090/api/auth/google/callback"},
        {"abc", nullptr, "http://localhost:8080/api/auth/google/callback"},
        {"9090", "https://signin.qel.edu/api/auth/google/callback", "https://signin.qel.edu/api/auth/google/callback"},
    };
    for (const auto& c : cases) {
        for (const char* name : kSettings) unsetenv(name);
        setenv("PORT", c.port, 1);
        if (c.redirect) setenv("OAUTH_REDIRECT_URL", c.redirect, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(configs::LoadConfig().OAUTH_REDIRECT_URL, c.want) << c.port;
        testing::internal::GetCapturedStdout();
    }
    for (const char* name : kSettings) unsetenv(name);
}

TEST(LoadConfig, ReadsTheIdleConnectionBound) {
    const std::pair<const char*, std::int64_t> cases[] = {{"64", 64}, {"0", 0}, {"-3", 2}};
    for (const auto& [text, want] : cases) {
        setenv("DB_MAX_IDLE_CONNS", text, 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(configs::LoadConfig().DB_MAX_IDLE_CONNS, want) << text;
        testing::internal::GetCapturedStdout();
    }
    unsetenv("DB_MAX_IDLE_CONNS");
}

TEST(ParseShutdownDelay, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 0}, {"", 0},   {"0", 0},   {"15", 15}, {"+15", 15}, {"3600", 3600},
        {"3601", 0},  {"-1", 0}, {"1.5", 0}, {"15s", 0}, {" 15", 0},  {"99999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(configs::parseShutdownDelay(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(ParseSessionSeconds, Table) {
    struct Case {
        const char* text;
        std::int64_t maxAge, cacheSeconds;
    };
    const Case cases[] = {
        {nullptr, 43200, 5},    {"", 43200, 5},       {"0", 43200, 0},   {"59", 43200, 59},
        {"60", 60, 60},         {"3600", 3600, 3600}, {"3601", 3601, 5}, {"31536000", 31536000, 5},
        {"31536001", 43200, 5}, {"-5", 43200, 5},     {"12h", 43200, 5}, {"+90", 90, 90},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configs::parseSessionMaxAge(c.text), c.maxAge) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(configs::parseSessionCacheSeconds(c.text), c.cacheSeconds) << (c.text ? c.text : "(unset)");
    }
}

TEST(ParseSessionIdleTimeout, Table) {
    struct Case {
        const char* text;
        std::int64_t maxAge, want;
    };
    const Case cases[] = {
        {nullptr, 43200, 0},     {"", 43200, 0},
        {"0", 43200, 0},         {"300", 43200, 300},
        {"+900", 43200, 900},    {"299", 43200, 0},
        {"43200", 43200, 43200}, {"43201", 43200, 0},
        {"600", 600, 600},       {"601", 600, 0},
        {"-300", 43200, 0},      {"15m", 43200, 0},
        {" 300", 43200, 0},      {"99999999999999999999", 43200, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configs::parseSessionIdleTimeout(c.text, c.maxAge), c.want) << (c.text ? c.text : "(unset)");
}

TEST(ParseMaxPerStudent, Table) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {nullptr, 20}, {"", 20},   {"1", 1},     {"+5", 5},    {"1000", 1000},
        {"0", 20},     {"-1", 20}, {"1001", 20}, {"many", 20}, {"5 ", 20},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(configs::parseMaxPerStudent(text), want) << (text ? text : "(unset)");
}

TEST(ParseMaxIdleConns, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 2}, {"", 2},    {"0", 0},   {"64", 64}, {"+64", 64}, {"9223372036854775807", 9223372036854775807},
        {"-1", 2},    {"6.4", 2}, {"64 ", 2}, {" 64", 2}, {"many", 2}, {"99999999999999999999", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(configs::parseMaxIdleConns(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(ParseGoogleTimeout, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 30}, {"", 30},   {"0", 0},    {"5", 5},    {"+5", 5},  {"3600", 3600},
        {"3601", 30},  {"-1", 30}, {"2.5", 30}, {"10s", 30}, {" 5", 30}, {"99999999999999999999", 30},
    };
    for (const auto& c : cases) EXPECT_EQ(configs::parseGoogleTimeout(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(ParseDatabaseTimeouts, Table) {
    struct Case {
        const char* text;
        std::int64_t connect, deadPeer;
    };
    const Case cases[] = {
        {nullptr, 10, 30},    {"", 10, 30},     {"0", 0, 0},    {"1", 1, 1},     {"+7", 7, 7},
        {"3600", 3600, 3600}, {"3601", 10, 30}, {"-1", 10, 30}, {"2.5", 10, 30}, {"10s", 10, 30},
    };
    for (const auto& c : cases) {
        const char* shown = c.text ? c.text : "(unset)";
        EXPECT_EQ(configs::parseConnectTimeout(c.text), c.connect) << shown;
        EXPECT_EQ(configs::parseDeadPeerTimeout(c.text), c.deadPeer) << shown;
    }
}

TEST(ParseTimeout, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 60}, {"", 60},   {"0", 0},    {"1", 1},    {"+30", 30}, {"86400", 86400},
        {"86401", 60}, {"-1", 60}, {"1.5", 60}, {"30s", 60}, {" 30", 60}, {"99999999999999999999", 60},
    };
    for (const auto& c : cases) EXPECT_EQ(configs::parseTimeout(c.text, 60), c.want) << (c.text ? c.text : "(unset)");
}

TEST(ParseMaxConnections, Table) {
    struct Case {
        const char* text;
        std::uint64_t openFiles;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 1024, 960},
        {"", 1024, 960},
        {"500", 1024, 500},
        {"5000", 1024, 5000},
        {"+1", 1024, 1},
        {"0", 1024, 960},
        {"-5", 1024, 960},
        {"lots", 1024, 960},
        {"1e4", 1024, 960},
        // A limit that leaves nothing over still lets one in.
        {nullptr, 64, 1},
        {nullptr, 20, 1},
        {nullptr, 16448, 16384},
        {nullptr, 65536, 16384},
        {nullptr, UINT64_MAX, 16384},
        {"100000", 65536, 100000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configs::parseMaxConnections(c.text, c.openFiles), c.want)
            << (c.text ? c.text : "(unset)") << " of " << c.openFiles;
}

TEST(ParseBufferBudget, Table) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    const Case cases[] = {
        {nullptr, 256}, {"", 256},  {"16", 16},  {"+512", 512}, {"1048576", 1048576}, {"1048577", 256},
        {"15", 256},    {"0", 256}, {"-1", 256}, {"1G", 256},   {" 64", 256},         {"99999999999999999999", 256},
    };
    for (const auto& c : cases) EXPECT_EQ(configs::parseBufferBudget(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(LoadConfig, ReadsHowTheDatabaseIsReached) {
    for (const char* name : kSettings) unsetenv(name);
    testing::internal::CaptureStdout();
    configs::Config none = configs::LoadConfig();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(none.DB_TARGET_SESSION_ATTRS, "");
    EXPECT_EQ(none.DB_SSLMODE, "");
    EXPECT_EQ(none.DB_SSLROOTCERT, "");
    EXPECT_EQ(none.DB_STATEMENTS, "named");

    setenv("DB_TARGET_SESSION_ATTRS", "read-write", 1);
    setenv("DB_SSLMODE", "verify-full", 1);
    setenv("DB_SSLROOTCERT", "/etc/qel signin/ca.pem", 1);
    setenv("DB_STATEMENTS", "unnamed", 1);
    testing::internal::CaptureStdout();
    configs::Config cfg = configs::LoadConfig();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(cfg.DB_TARGET_SESSION_ATTRS, "read-write");
    EXPECT_EQ(cfg.DB_SSLMODE, "verify-full");
    EXPECT_EQ(cfg.DB_SSLROOTCERT, "/etc/qel signin/ca.pem");
    EXPECT_EQ(cfg.DB_STATEMENTS, "unnamed");
    for (const char* name : kSettings) unsetenv(name);
}

TEST(LoadConfig, ReadsTheBrowsersSettingsOrTheirDefaults) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string institution, signedIn, cookieDomain;
    };
    const Case cases[] = {
        {{}, "your institution", "/api/auth/signin", ""},
        {{{"INSTITUTION_NAME", "QEL University"}, {"SIGNED_IN_URL", "/portal?x=1"}},
         "QEL University",
         "/portal?x=1",
         ""},
        {{{"INSTITUTION_NAME", "QEL\nUniversity"}, {"SIGNED_IN_URL", "//evil.example"}},
         "your institution",
         "/api/auth/signin",
         ""},
        // An absolute page only on a listed host.
        {{{"SIGNED_IN_URL", "https://apps.qel.edu/"}}, "your institution", "/api/auth/signin", ""},
        {{{"SIGNED_IN_URL", "https://apps.qel.edu/"}, {"RETURN_TO_HOSTS", "apps.qel.edu"}},
         "your institution",
         "https://apps.qel.edu/",
         ""},
        // The cookie's domain must hold the host the browser signs in on.
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
          {"SESSION_COOKIE_DOMAIN", "QEL.edu"}},
         "your institution",
         "/api/auth/signin",
         "qel.edu"},
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
          {"SESSION_COOKIE_DOMAIN", "signin.qel.edu"}},
         "your institution",
         "/api/auth/signin",
         "signin.qel.edu"},
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
          {"SESSION_COOKIE_DOMAIN", "other.edu"}},
         "your institution",
         "/api/auth/signin",
         ""},
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
          {"SESSION_COOKIE_DOMAIN", "el.edu"}},
         "your institution",
         "/api/auth/signin",
         ""},
    };
    for (const auto& c : cases) {
        for (const char* name : kSettings) unsetenv(name);
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        testing::internal::CaptureStdout();
        const configs::Config cfg = configs::LoadConfig();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(cfg.INSTITUTION_NAME, c.institution);
        EXPECT_EQ(cfg.SIGNED_IN_URL, c.signedIn);
        EXPECT_EQ(cfg.SESSION_COOKIE_DOMAIN, c.cookieDomain);
    }
    for (const char* name : kSettings) unsetenv(name);
}

TEST(ParseStatements, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "named"},   {"", "named"},         {"named", "named"}, {"unnamed", "unnamed"},
        {"Unnamed", "named"}, {" unnamed", "named"}, {"none", "named"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(configs::parseStatements(text), want) << (text ? text : "(unset)");
}

TEST(CheckSettings, WarnsOfSettingsTheServiceCannotUseAsGiven) {
    using Env = std::vector<std::pair<const char*, const char*>>;
    const std::string port = "Warning: PORT \"abc\" is not a whole number; listening on port 8080";
    const std::string clear = " is not https: codes and tokens would cross the network in the clear";
    struct Case {
        Env env;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{}, {}},
        {{{"PORT", "abc"}}, {port}},
        {{{"PORT", "+9090"}, {"SHUTDOWN_DELAY", "3600"}}, {}},
        // Out of range is a number: binding it fails, and says so.
        {{{"PORT", "70000"}}, {}},
        {{{"SHUTDOWN_DELAY", "1.5"}},
         {"Warning: SHUTDOWN_DELAY \"1.5\" is not a whole number of seconds from 0 to 3600; using 0"}},
        {{{"SHUTDOWN_DELAY", "-1"}},
         {"Warning: SHUTDOWN_DELAY \"-1\" is not a whole number of seconds from 0 to 3600; using 0"}},
        {{{"SESSION_MAX_AGE", "60"}, {"SESSION_CACHE_SECONDS", "0"}}, {}},
        {{{"SESSION_MAX_AGE", "59"}},
         {"Warning: SESSION_MAX_AGE \"59\" is not a whole number of seconds from 60 to 31536000; using 43200"}},
        {{{"SESSION_MAX_AGE", "31536001"}},
         {"Warning: SESSION_MAX_AGE \"31536001\" is not a whole number of seconds from 60 to 31536000; using "
          "43200"}},
        {{{"SESSION_CACHE_SECONDS", "5s"}},
         {"Warning: SESSION_CACHE_SECONDS \"5s\" is not a whole number of seconds from 0 to 3600; using 5"}},
        {{{"SESSION_IDLE_TIMEOUT", "0"}, {"SESSION_MAX_PER_STUDENT", "1000"}}, {}},
        {{{"SESSION_IDLE_TIMEOUT", "+3600"}, {"SESSION_MAX_PER_STUDENT", "+1"}}, {}},
        {{{"SESSION_IDLE_TIMEOUT", "60"}},
         {"Warning: SESSION_IDLE_TIMEOUT \"60\" is neither 0 nor a whole number of seconds from 300 to "
          "SESSION_MAX_AGE (43200); using 0, no idle time-out"}},
        // The bound is the SESSION_MAX_AGE in use.
        {{{"SESSION_IDLE_TIMEOUT", "900"}, {"SESSION_MAX_AGE", "600"}},
         {"Warning: SESSION_IDLE_TIMEOUT \"900\" is neither 0 nor a whole number of seconds from 300 to "
          "SESSION_MAX_AGE (600); using 0, no idle time-out"}},
        {{{"SESSION_IDLE_TIMEOUT", "15m"}},
         {"Warning: SESSION_IDLE_TIMEOUT \"15m\" is neither 0 nor a whole number of seconds from 300 to "
          "SESSION_MAX_AGE (43200); using 0, no idle time-out"}},
        {{{"SESSION_MAX_PER_STUDENT", "0"}},
         {"Warning: SESSION_MAX_PER_STUDENT \"0\" is not a whole number from 1 to 1000; using 20"}},
        {{{"SESSION_MAX_PER_STUDENT", "all"}},
         {"Warning: SESSION_MAX_PER_STUDENT \"all\" is not a whole number from 1 to 1000; using 20"}},
        {{{"HTTP_READ_TIMEOUT", "0"}, {"HTTP_IDLE_TIMEOUT", "86400"}, {"HTTP_WRITE_TIMEOUT", "+5"}}, {}},
        {{{"HTTP_READ_TIMEOUT", "1m"}, {"HTTP_IDLE_TIMEOUT", "-1"}, {"HTTP_WRITE_TIMEOUT", "86401"}},
         {"Warning: HTTP_READ_TIMEOUT \"1m\" is not a whole number of seconds from 0 to 86400; using 60",
          "Warning: HTTP_IDLE_TIMEOUT \"-1\" is not a whole number of seconds from 0 to 86400; using 75",
          "Warning: HTTP_WRITE_TIMEOUT \"86401\" is not a whole number of seconds from 0 to 86400; using 60"}},
        {{{"MAX_CONNECTIONS", "20000"}}, {}},
        {{{"MAX_CONNECTIONS", "0"}},
         {"Warning: MAX_CONNECTIONS \"0\" is not a whole number from 1 up; using " + std::to_string(openFilesLess64()) +
          ", the open-files limit less 64 (at most 16384)"}},
        {{{"HTTP_BUFFER_BUDGET", "16"}}, {}},
        {{{"HTTP_BUFFER_BUDGET", "8"}},
         {"Warning: HTTP_BUFFER_BUDGET \"8\" is not a whole number of MiB from 16 to 1048576; using 256"}},
        {{{"DB_MAX_OPEN_CONNS", "0"}}, {}},
        {{{"DB_MAX_OPEN_CONNS", "-3"}},
         {"Warning: DB_MAX_OPEN_CONNS \"-3\" is not a whole number from 0 up; opening at most 32 database connections "
          "at once"}},
        {{{"DB_MAX_IDLE_CONNS", "0"}}, {}},
        {{{"DB_MAX_IDLE_CONNS", "64"}}, {}},
        {{{"DB_MAX_IDLE_CONNS", "-1"}},
         {"Warning: DB_MAX_IDLE_CONNS \"-1\" is not a whole number from 0 up; keeping at most 2 idle database "
          "connections"}},
        {{{"DB_MAX_IDLE_CONNS", "lots"}},
         {"Warning: DB_MAX_IDLE_CONNS \"lots\" is not a whole number from 0 up; keeping at most 2 idle database "
          "connections"}},
        {{{"GOOGLE_TIMEOUT", "0"}}, {}},
        {{{"DB_CONNECT_TIMEOUT", "0"}, {"DB_DEAD_PEER_TIMEOUT", "3600"}}, {}},
        {{{"DB_CONNECT_TIMEOUT", "10s"}},
         {"Warning: DB_CONNECT_TIMEOUT \"10s\" is not a whole number of seconds from 0 to 3600; using 10"}},
        {{{"DB_DEAD_PEER_TIMEOUT", "-1"}},
         {"Warning: DB_DEAD_PEER_TIMEOUT \"-1\" is not a whole number of seconds from 0 to 3600; using 30"}},
        {{{"GOOGLE_TIMEOUT", "3600"}}, {}},
        {{{"GOOGLE_TIMEOUT", "3601"}},
         {"Warning: GOOGLE_TIMEOUT \"3601\" is not a whole number of seconds from 0 to 3600; using 30"}},
        {{{"GOOGLE_TIMEOUT", "10s"}},
         {"Warning: GOOGLE_TIMEOUT \"10s\" is not a whole number of seconds from 0 to 3600; using 30"}},
        {{{"ALLOWED_EMAIL_DOMAIN", "qel.edu"}}, {}},
        {{{"ALLOWED_EMAIL_DOMAIN", "Mail.QEL-uni.edu"}}, {}},
        {{{"ALLOWED_EMAIL_DOMAIN", "@qel.edu"}},
         {"Warning: ALLOWED_EMAIL_DOMAIN \"@qel.edu\" is not a domain name (such as qel.edu); no address will pass "
          "the check"}},
        {{{"ALLOWED_EMAIL_DOMAIN", "qel.edu."}},
         {"Warning: ALLOWED_EMAIL_DOMAIN \"qel.edu.\" is not a domain name (such as qel.edu); no address will pass "
          "the check"}},
        {{{"ALLOWED_EMAIL_DOMAIN", "qel..edu"}},
         {"Warning: ALLOWED_EMAIL_DOMAIN \"qel..edu\" is not a domain name (such as qel.edu); no address will pass "
          "the check"}},
        {{{"ALLOWED_EMAIL_DOMAIN", " qel.edu"}},
         {"Warning: ALLOWED_EMAIL_DOMAIN \" qel.edu\" is not a domain name (such as qel.edu); no address will pass "
          "the check"}},
        {{{"ALLOWED_EMAIL_DOMAIN", "-qel.edu"}},
         {"Warning: ALLOWED_EMAIL_DOMAIN \"-qel.edu\" is not a domain name (such as qel.edu); no address will pass "
          "the check"}},
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"}}, {}},
        // Several domains: each entry on its own.
        {{{"ALLOWED_EMAIL_DOMAIN", "qel.edu,staff.qel.edu"}}, {}},
        {{{"ALLOWED_EMAIL_DOMAIN", "qel.edu,@staff.qel.edu,"}},
         {"Warning: ALLOWED_EMAIL_DOMAIN \"qel.edu,@staff.qel.edu,\" holds \"@staff.qel.edu\", which is not a domain "
          "name (such as qel.edu); no address passes the check by it",
          "Warning: ALLOWED_EMAIL_DOMAIN \"qel.edu,@staff.qel.edu,\" holds \"\", which is not a domain name (such as "
          "qel.edu); no address passes the check by it"}},
        // Half a client, and a redirect address that misses the callback.
        {{{"OAUTH_CLIENT_ID", "c"}},
         {"Warning: OAUTH_CLIENT_ID is set and OAUTH_CLIENT_SECRET is empty: Google refuses every sign-in's token "
          "exchange (invalid_client)"}},
        {{{"OAUTH_CLIENT_SECRET", "s"}},
         {"Warning: OAUTH_CLIENT_SECRET is set and OAUTH_CLIENT_ID is empty: Google refuses every sign-in "
          "(invalid_client)"}},
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback?x=1"}}, {}},
        {{{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/auth/google/callback"}},
         {"Warning: OAUTH_REDIRECT_URL \"https://signin.qel.edu/auth/google/callback\" does not lead to "
          "/api/auth/google/callback, the callback's route; Google sends the browser there only if a proxy in front "
          "maps it"}},
        // The auth log.
        {{{"AUTH_LOG", "/var/log/qel/auth.log"}, {"AUTH_LOG_FORMAT", "json"}, {"TRUSTED_PROXIES", "10.0.0.0/8,::1"}},
         {}},
        {{{"AUTH_LOG_FORMAT", "JSON"}}, {"Warning: AUTH_LOG_FORMAT \"JSON\" is not text or json; using text"}},
        {{{"TRUSTED_PROXIES", "10.0.0.1,10.0.0.0/33,proxy.qel.edu"}},
         {"Warning: TRUSTED_PROXIES \"10.0.0.1,10.0.0.0/33,proxy.qel.edu\" holds \"10.0.0.0/33\", which is not an "
          "address or a CIDR range; it is left out",
          "Warning: TRUSTED_PROXIES \"10.0.0.1,10.0.0.0/33,proxy.qel.edu\" holds \"proxy.qel.edu\", which is not an "
          "address or a CIDR range; it is left out"}},
        // The browser's pages.
        {{{"INSTITUTION_NAME", "QEL University"},
          {"RETURN_TO_HOSTS", "apps.qel.edu,*.lib.qel.edu"},
          {"SIGNED_IN_URL", "https://apps.qel.edu/home"},
          {"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
          {"SESSION_COOKIE_DOMAIN", "qel.edu"}},
         {}},
        {{{"INSTITUTION_NAME", "QEL\x1b[31m"}},
         {"Warning: INSTITUTION_NAME \"QEL\\x1b[31m\" is longer than 100 bytes or holds a control byte; using \"your "
          "institution\""}},
        {{{"RETURN_TO_HOSTS", "apps.qel.edu,https://lib.qel.edu"}},
         {"Warning: RETURN_TO_HOSTS \"apps.qel.edu,https://lib.qel.edu\" holds \"https://lib.qel.edu\", which is not "
          "a host name or \"*.\" and a domain; it is left out"}},
        {{{"SIGNED_IN_URL", "https://evil.example/"}},
         {"Warning: SIGNED_IN_URL \"https://evil.example/\" is neither a path of this host nor an https address on a "
          "host of RETURN_TO_HOSTS; using /api/auth/signin"}},
        {{{"SESSION_COOKIE_DOMAIN", "qel.edu"}},
         {"Warning: SESSION_COOKIE_DOMAIN \"qel.edu\" is not a domain name that is or holds the host of "
          "OAUTH_REDIRECT_URL; the session cookie stays on that host"}},
        {{{"OAUTH_REDIRECT_URL", "/api/auth/google/callback"}},
         {"Warning: OAUTH_REDIRECT_URL \"/api/auth/google/callback\" is not an absolute http or https address; "
          "Google cannot send the browser back to it"}},
        {{{"OAUTH_REDIRECT_URL", "ftp://signin.qel.edu/cb"}},
         {"Warning: OAUTH_REDIRECT_URL \"ftp://signin.qel.edu/cb\" is not an absolute http or https address; "
          "Google cannot send the browser back to it"}},
        {{{"OAUTH_REDIRECT_URL", "http:///cb"}},
         {"Warning: OAUTH_REDIRECT_URL \"http:///cb\" is not an absolute http or https address; "
          "Google cannot send the browser back to it"}},
        // Without a client id no sign-in reaches the endpoints.
        {{{"GOOGLE_TOKEN_URL", "http://tokens.example/token"}}, {}},
        {{{"OAUTH_CLIENT_ID", "c"}, {"OAUTH_CLIENT_SECRET", "s"}, {"GOOGLE_TOKEN_URL", "http://tokens.example/token"}},
         {"Warning: GOOGLE_TOKEN_URL \"http://tokens.example/token\"" + clear}},
        {{{"OAUTH_CLIENT_ID", "c"},
          {"OAUTH_CLIENT_SECRET", "s"},
          {"GOOGLE_AUTH_URL", "http://127.0.0.1:9000/o/oauth2/auth"},
          {"GOOGLE_TOKEN_URL", "http://localhost:9000/token"},
          {"GOOGLE_USERINFO_URL", "http://user@[::1]:9000/oauth2/v2/userinfo"}},
         {}},
        {{{"OAUTH_CLIENT_ID", "c"},
          {"OAUTH_CLIENT_SECRET", "s"},
          {"GOOGLE_USERINFO_URL", "HTTPS://www.googleapis.com/oauth2/v2/userinfo"}},
         {}},
        {{{"OAUTH_CLIENT_ID", "c"},
          {"OAUTH_CLIENT_SECRET", "s"},
          {"GOOGLE_AUTH_URL", "http://127.example.com/auth"},
          {"GOOGLE_USERINFO_URL", "www.googleapis.com/oauth2/v2/userinfo"}},
         {"Warning: GOOGLE_AUTH_URL \"http://127.example.com/auth\"" + clear,
          "Warning: GOOGLE_USERINFO_URL \"www.googleapis.com/oauth2/v2/userinfo\"" + clear}},
        // How the database is reached: values libpq does not know, and a
        // server on another machine without a checked certificate.
        {{{"DB_SSLMODE", "verify-full"},
          {"DB_TARGET_SESSION_ATTRS", "read-write"},
          {"DB_STATEMENTS", "unnamed"},
          {"DB_HOST", "db1.qel.edu,db2.qel.edu"}},
         {}},
        {{{"DB_SSLMODE", "verify-ca"}, {"DB_TARGET_SESSION_ATTRS", "prefer-standby"}, {"DB_HOST", "10.0.0.5"}}, {}},
        {{{"DB_SSLMODE", "verify_full"}, {"DB_HOST", "db1.qel.edu"}},
         {"Warning: DB_SSLMODE \"verify_full\" is not one of disable, allow, prefer, require, verify-ca, "
          "verify-full; every connection to the database fails"}},
        {{{"DB_TARGET_SESSION_ATTRS", "writable"}},
         {"Warning: DB_TARGET_SESSION_ATTRS \"writable\" is not one of any, read-write, read-only, primary, "
          "standby, prefer-standby; every connection to the database fails"}},
        {{{"DB_STATEMENTS", "Unnamed"}}, {"Warning: DB_STATEMENTS \"Unnamed\" is not named or unnamed; using named"}},
        {{{"DB_HOST", "127.0.0.1,localhost"}, {"DB_PORT", "5432"}}, {}},
        {{{"DB_HOST", "127.0.0.1,localhost"}, {"DB_PORT", "5432,5433"}}, {}},
        {{{"DB_HOST", "127.0.0.1,localhost"}, {"DB_PORT", "5432,5433,5434"}},
         {"Warning: DB_PORT \"5432,5433,5434\" lists 3 ports for 2 hosts of DB_HOST; give one port for all, or one "
          "for each; every connection to the database fails"}},
        // On this machine plain TCP crosses no network.
        {{{"DB_HOST", "127.0.0.1,localhost,/run/postgresql,::1,LOCALHOST"}}, {}},
        {{{"DB_HOST", ""}}, {}},
        {{{"DB_HOST", "127.0.0.1,db2.qel.edu"}},
         {"Warning: DB_SSLMODE \"disable\" with DB_HOST \"db2.qel.edu\", which is not this machine: students' names "
          "and addresses may cross the network in the clear; use verify-full with DB_SSLROOTCERT"}},
        {{{"DB_HOST", "10.0.0.5"}, {"DB_SSLMODE", "prefer"}},
         {"Warning: DB_SSLMODE \"prefer\" with DB_HOST \"10.0.0.5\", which is not this machine: students' names "
          "and addresses may cross the network in the clear; use verify-full with DB_SSLROOTCERT"}},
        {{{"DB_HOST", "db1.qel.edu,db2.qel.edu"}, {"DB_SSLMODE", "require"}},
         {"Warning: DB_SSLMODE \"require\" with DB_HOST \"db1.qel.edu\", which is not this machine: the database "
          "server's certificate is not checked, so anyone on the way can pose as it; use verify-full with "
          "DB_SSLROOTCERT"}},
        {{{"PORT", "abc"},
          {"SHUTDOWN_DELAY", "soon"},
          {"OAUTH_CLIENT_ID", "c"},
          {"OAUTH_CLIENT_SECRET", "s"},
          {"GOOGLE_TOKEN_URL", "http://10.0.0.5/token"}},
         {port, "Warning: SHUTDOWN_DELAY \"soon\" is not a whole number of seconds from 0 to 3600; using 0",
          "Warning: GOOGLE_TOKEN_URL \"http://10.0.0.5/token\"" + clear}},
    };
    for (const auto& c : cases) {
        for (const char* name : kSettings) unsetenv(name);
        std::string shown;
        for (const auto& [name, value] : c.env) {
            setenv(name, value, 1);
            shown += std::string(name) + "=" + value + " ";
        }
        testing::internal::CaptureStdout();
        configs::Config cfg = configs::LoadConfig();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(configs::checkSettings(cfg), c.want) << shown;
    }
}

}  // namespace
