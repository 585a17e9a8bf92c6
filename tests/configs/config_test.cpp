#include <gtest/gtest.h>
#include <stdlib.h>

#include "configs/initConfig.hpp"

namespace {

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
    for (const char* name : {"DB_URI", "DB_HOST", "DB_PORT", "PORT", "DB_NAME", "DB_USER", "OAUTH_CLIENT_ID",
                             "OAUTH_CLIENT_SECRET", "OAUTH_REDIRECT_URL", "GOOGLE_AUTH_URL", "GOOGLE_TOKEN_URL",
                             "GOOGLE_USERINFO_URL", "ALLOWED_EMAIL_DOMAIN"})
        unsetenv(name);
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
}

}  // namespace
