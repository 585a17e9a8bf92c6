/*
 * Checks how environment variables become a Config: the value each setting takes, the default that
 * replaces a missing or unusable one, and the exact warning lines. Two tests go through the real
 * environment with LoadConfig and readConfig and compare what reaches stdout. The third hands
 * readSettings a lookup function and an open-files limit, so its table depends on neither the
 * environment nor the limit of the process. Table rows are Case objects, built directly for
 * warnings or through reads and one for values, and one loop runs them. The environment belongs to
 * the whole process, so the first two tests clear the names in kSettings at their start and end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "configs/initConfig.hpp"

namespace {

using configs::Config;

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
    // The soft limit, rlim_cur, is the one the kernel enforces on the process. Sockets count
    // against it like files, which is why a number of client connections can be derived from it.
    getrlimit(RLIMIT_NOFILE, &limit);
    // A soft limit of 1024 gives 1024 - 64 = 960, and 65536 gives 65472, which the cap brings down
    // to 16384. The cast comes before the subtraction, because in unsigned arithmetic a limit
    // below 64 would wrap to a huge number. There is no floor of 1 here, while the table expects 1
    // for limits of 64 and 20, so the comparison with LoadConfig needs a finite soft limit of at
    // least 65.
    return std::min<std::int64_t>(static_cast<std::int64_t>(limit.rlim_cur) - 64, 16384);
}

// Two variables are set, to text with blanks and special characters, and the listed rest are
// unset. One reading thus shows both halves of the rule: text arrives unchanged, and a missing
// setting gets its default. The second half reads again through readConfig, with two numbers set,
// to compare what the two functions print.
TEST(LoadConfig, ReadsVariablesAsFoundAndDefaultsTheRest) {
    // A variable inherited from the shell, or left by another test in this process, would be read
    // as a setting and hide the default, so the listed names go first.
    for (const char* name : kSettings) unsetenv(name);
    // The value is six characters: a blank, p, a quote, w, one backslash and a blank. Trimming
    // would change its ends, and quoting it for a connection string would change its middle, so
    // the equality below catches either one. The last argument of setenv, 1, replaces a value that
    // is already there.
    setenv("DB_PASSWORD", " p'w\\ ", 1);
    // This port is text for the database client, so its blanks must survive. PORT is read as a
    // number and follows another rule: in the table " 80" is refused and gives 8080.
    setenv("DB_PORT", " 5432 ", 1);
    // Capturing has to begin before the call, since the text is printed while LoadConfig runs.
    testing::internal::CaptureStdout();
    configs::Config cfg = configs::LoadConfig();
    // The whole output is compared, so a single warning for an unset variable would fail here as
    // well. Fetching the text also ends the capture, which GoogleTest requires before another
    // capture of stdout can begin.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading config vars....\n");
    EXPECT_EQ(cfg.PORT, 8080);
    EXPECT_EQ(cfg.DB_PASSWORD, " p'w\\ ");
    EXPECT_EQ(cfg.DB_PORT, " 5432 ");
    // An unset text setting without a default comes back as an empty string, so the members alone
    // do not tell unset from empty.
    EXPECT_EQ(cfg.DB_HOST, "");
    EXPECT_EQ(cfg.OAUTH_CLIENT_ID, "");
    // This default is built from the port in use, here 8080. With PORT at 9090 the table expects
    // 9090 in the same place, so a change to PORT's default has to show here too.
    EXPECT_EQ(cfg.OAUTH_REDIRECT_URL, "http://localhost:8080/api/auth/google/callback");
    // Each of the three endpoints has a default of its own. The table also sets one of them to an
    // empty string and another to a local address, and expects the default for the empty one and
    // the given text for the other.
    EXPECT_EQ(cfg.GOOGLE_AUTH_URL, "https://accounts.google.com/o/oauth2/auth");
    EXPECT_EQ(cfg.GOOGLE_TOKEN_URL, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(cfg.GOOGLE_USERINFO_URL, "https://www.googleapis.com/oauth2/v2/userinfo");
    EXPECT_EQ(cfg.ALLOWED_EMAIL_DOMAIN, "");
    // Zero is both the default and the lowest value accepted. A refused value ends at 0 too, so
    // only the warning tells "0" from "1.5".
    EXPECT_EQ(cfg.SHUTDOWN_DELAY, 0);
    EXPECT_EQ(cfg.METRICS_ADDR, "");
    // The default for idle connections is lower than the 32 that the table expects for
    // DB_MAX_OPEN_CONNS. Both accept 0, and both refuse negative numbers.
    EXPECT_EQ(cfg.DB_MAX_IDLE_CONNS, 2);
    // A number of whole seconds. The table pins its range at the upper edge: 3600 is taken, while
    // 3601 falls back to this 30.
    EXPECT_EQ(cfg.GOOGLE_TIMEOUT, 30);
    // The three HTTP time-outs have the wider range of 0 to 86400 seconds, a full day. Their
    // defaults differ, so a mix-up of the idle time-out's 75 with the 60 of the other two would
    // show.
    EXPECT_EQ(cfg.HTTP_READ_TIMEOUT, 60);
    EXPECT_EQ(cfg.HTTP_IDLE_TIMEOUT, 75);
    EXPECT_EQ(cfg.HTTP_WRITE_TIMEOUT, 60);
    // Computed instead of written as a number, because the default follows the limit of the
    // process that runs the test. On a machine with a soft limit of 1024 it is 960, and elsewhere
    // it may be anything up to 16384.
    EXPECT_EQ(cfg.MAX_CONNECTIONS, openFilesLess64());
    // The unit is MiB, as the warning for a refused value says. The table accepts 16 to 1048576
    // and expects this 256 for 15 and for 1048577.
    EXPECT_EQ(cfg.HTTP_BUFFER_BUDGET, 256);
    // This time-out and the next share the range 0 to 3600 but not the default. The table sets
    // both to 3601 in one row and expects 10 and 30, so swapped defaults would be noticed.
    EXPECT_EQ(cfg.DB_CONNECT_TIMEOUT, 10);
    EXPECT_EQ(cfg.DB_DEAD_PEER_TIMEOUT, 30);
    // Zero means that there is no idle time-out, as the warning for a refused value spells out. It
    // is accepted although the other values have to start at 300.
    EXPECT_EQ(cfg.SESSION_IDLE_TIMEOUT, 0);
    // The accepted range is 1 to 1000. Zero is refused here, unlike in most of the time-outs, and
    // gives 20 with a warning.
    EXPECT_EQ(cfg.SESSION_MAX_PER_STUDENT, 20);

    // The administrator's commands read the same without a word.
    setenv("SESSION_IDLE_TIMEOUT", "600", 1);
    // Both numbers must be valid for the empty output expected below. 3 lies within 1 to 1000, and
    // the 600 set for the idle time-out lies between 300 and 43200, the session age used when
    // SESSION_MAX_AGE is unset.
    setenv("SESSION_MAX_PER_STUDENT", "3", 1);
    // A new capture, so the line that LoadConfig printed cannot reach the comparison for
    // readConfig.
    testing::internal::CaptureStdout();
    const configs::Config read = configs::readConfig();
    // With settings that are all usable, readConfig prints nothing at all. The "Loading config
    // vars...." line therefore belongs to LoadConfig, and a command that reads the settings keeps
    // its output free of it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The password is still in the environment from the start of the test. It has to come out the
    // same through both functions, blanks included.
    EXPECT_EQ(read.DB_PASSWORD, " p'w\\ ");
    // 600 replaces the default of 0 checked above, which shows that readConfig reads the
    // environment anew instead of returning the values of the first call.
    EXPECT_EQ(read.SESSION_IDLE_TIMEOUT, 600);
    EXPECT_EQ(read.SESSION_MAX_PER_STUDENT, 3);
    // Changes made with setenv outlive the test. Without this, a later test in the same process
    // would find 600 and 3 where it expects the defaults.
    for (const char* name : kSettings) unsetenv(name);
}

// Both functions read the same two bad settings. They must print the same warnings in the same
// order, and differ just in the opening line that LoadConfig puts before them.
TEST(LoadConfig, PrintsAWarningForEachSettingItCannotUseAfterItsLine) {
    for (const char* name : kSettings) unsetenv(name);
    setenv("PORT", "abc", 1);
    // The format is compared with case, so "JSON" is refused although "json" is taken. Together
    // with the bad PORT this gives two warnings, enough to show their order.
    setenv("AUTH_LOG_FORMAT", "JSON", 1);
    // The lines are written as they are printed, each with its newline, and PORT comes before
    // AUTH_LOG_FORMAT. The table further down compares elements of a list, so the same sentences
    // stand there without the newline.
    const std::string warnings =
        "Warning: PORT \"abc\" is not a whole number; listening on port 8080\n"
        "Warning: AUTH_LOG_FORMAT \"JSON\" is not text or json; using text\n";
    testing::internal::CaptureStdout();
    // The call sits inside the expectation, so it runs after the capture has begun and before the
    // text is fetched. A refused port falls back to 8080 and does not stop the loading.
    EXPECT_EQ(configs::LoadConfig().PORT, 8080);
    // The opening line has to come first and the warnings directly after it, with nothing between
    // or behind them.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading config vars....\n" + warnings);
    testing::internal::CaptureStdout();
    // The member holds the fallback and not the refused text, so later code never meets "JSON" as
    // a format.
    EXPECT_EQ(configs::readConfig().AUTH_LOG_FORMAT, "text");
    // The warnings do not depend on LoadConfig: readConfig prints them too. The first test saw no
    // output from it because each setting there was usable.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), warnings);
    // Removes the two bad values again, since they would add warnings to the output of any later
    // reading in this process.
    for (const char* name : kSettings) unsetenv(name);
}

using Env = std::vector<std::pair<const char*, const char*>>;
using Lines = std::vector<std::string>;

// A member and the value it must hold.
struct Want {
    // The type of the member pointer picks the constructor, so a row can write a member and its
    // value in braces without saying which kind it is. This one leaves text null, and the loop at
    // the end of the file goes by that difference.
    Want(std::int64_t Config::*member, std::int64_t value) : number(member), n(value) {}
    // Takes a std::string, so a row can pass a plain literal, which is converted and then moved
    // into place. number stays null and marks the entry as text.
    Want(std::string Config::*member, std::string value) : text(member), s(std::move(value)) {}
    // A pointer to a member names a field without an object; the loop applies it to the Config
    // just read. Null means that this entry is about text. A pointer to the first field of Config
    // is not null, even though that field's offset is 0, so the test for null works for each
    // field.
    std::int64_t Config::*number = nullptr;
    std::string Config::*text = nullptr;
    // Has a meaning only when number is set; in a text entry it stays 0 and is not compared.
    std::int64_t n = 0;
    std::string s;
};

// The variables set (every other unset), and either every warning line
// they give, in order, or values that members must hold.
struct Case {
    // A row in plain braces with two parts comes here. The flag is set even when the list is
    // empty, so a row with settings and {} demands that no warning appears at all, as the one with
    // PORT at 70000 does.
    Case(Env e, Lines w) : env(std::move(e)), warnings(std::move(w)), checksWarnings(true) {}
    // The limit has no default value on purpose of overload choice: a row such as {{}, {}} could
    // otherwise fit this constructor and the one above equally well and would not compile.
    // checksWarnings stays false, so a value row may cause warnings without failing, as PORT "abc"
    // does when only the 8080 is asked for.
    Case(Env e, std::vector<Want> w, std::uint64_t files) : env(std::move(e)), want(std::move(w)), openFiles(files) {}
    // Holds plain pointers, so the names and values must outlive the Case; the table uses string
    // literals, which last as long as the program. If a name appeared twice, the lookup in the
    // loop would return its first value.
    Env env;
    Lines warnings;
    // Stays empty in a warnings row, and the loop over it then does nothing. One entry can be
    // given for each member of interest; members that are not listed are not checked.
    std::vector<Want> want;
    // Separates "no warning may appear" from "warnings are not looked at". An empty list alone
    // could mean either.
    bool checksWarnings = false;
    // Stands in for the process's limit in rows that do not name one. It makes the default of
    // MAX_CONNECTIONS 1024 - 64 = 960, the number that the warning for MAX_CONNECTIONS "0" is
    // expected to quote.
    std::uint64_t openFiles = 1024;
};

// Builds a value row. The default limit lives here and not in the constructor, so most rows can
// leave it out, while the MAX_CONNECTIONS rows pass limits such as 64, 16448 or UINT64_MAX.
Case reads(Env env, std::vector<Want> want, std::uint64_t openFiles = 1024) {
    // Three parts in the braces select the constructor for values. Dropping the limit would leave
    // two, and the values would no longer match a constructor.
    return {std::move(env), std::move(want), openFiles};
}

// One variable (nullptr: unset) and the value its member gets.
template <class T>
Case one(const char* name, const char* text, T Config::*member, std::type_identity_t<T> want) {
    // The parameter type std::type_identity_t keeps want out of the deduction of T, which comes
    // from the member pointer alone. Otherwise 8080 would suggest int against the member's
    // std::int64_t, and "named" a character pointer against std::string, and neither call would
    // compile. A null text gives an empty Env, while "" gives an entry with an empty value. That
    // lets a row pair test a missing variable and an empty one separately.
    return reads(text ? Env{{name, text}} : Env{}, {Want(member, std::move(want))});
}

// Passed as text when the row is about a variable that is not set. In the first row it is passed
// as the name too, which is harmless because a null text keeps the name from being used.
constexpr const char* kUnset = nullptr;
// Larger than 9223372036854775807, the greatest signed 64-bit number. The rows that use it expect
// the default, so a number that overflows has to be refused and not wrapped or cut to the nearest
// bound.
constexpr const char* kHuge = "99999999999999999999";
using C = Config;

// Bounds are tested on both sides of the edge. HTTP_READ_TIMEOUT 86400 is kept and 86401 gives 60;
// SESSION_MAX_AGE 60 is kept and 59 gives 43200. One leading plus sign is accepted for numbers, so
// "+9090" is 9090, while "++80", "80x", " 80" and "1.5" are refused whole and not read up to the
// first bad character. When a rule in the service changes, its value rows and its warning rows
// both need the change, since the warnings quote the range and the fallback.
TEST(ReadSettings, EachSettingByItsRule) {
    // The full line for a bad PORT, used by the row that sets PORT alone and by the row that mixes
    // several bad settings. There it must come first, before the lines for SHUTDOWN_DELAY and
    // GOOGLE_TOKEN_URL.
    const std::string port = "Warning: PORT \"abc\" is not a whole number; listening on port 8080";
    // The common end of the warnings about the Google endpoints. It starts with a blank because it
    // follows the closing quote of the address. Rows expect it only when a client id is set, and
    // not for plain http to this machine. A host name that merely begins with 127 is no loopback
    // address and does get the warning.
    const std::string clear = " is not https: codes and tokens would cross the network in the clear";
    // Value rows come first and warning rows after them. Each row starts from an empty
    // environment, so settings that depend on each other are given together. An idle time-out of
    // 600 is kept with a session age of 600, and 601 falls to 0. A foreign address in
    // SIGNED_IN_URL is kept only when RETURN_TO_HOSTS names its host. A cookie domain must be the
    // redirect address's host or a parent at a dot: a domain that matches the host's end from the
    // middle of a label is refused, and an accepted one is put in lower case.
    const Case cases[] = {
        // PORT: any whole number, which binding then refuses or takes.
        one(kUnset, kUnset, &C::PORT, 8080),
        one("PORT", "", &C::PORT, 8080),
        one("PORT", "9090", &C::PORT, 9090),
        one("PORT", "+9090", &C::PORT, 9090),
        one("PORT", "-1", &C::PORT, -1),
        one("PORT", "0", &C::PORT, 0),
        one("PORT", "abc", &C::PORT, 8080),
        one("PORT", "80x", &C::PORT, 8080),
        one("PORT", " 80", &C::PORT, 8080),
        one("PORT", "++80", &C::PORT, 8080),
        one("PORT", "+-80", &C::PORT, 8080),
        one("PORT", "+", &C::PORT, 8080),
        one("PORT", "9223372036854775807", &C::PORT, 9223372036854775807),
        one("PORT", "9223372036854775808", &C::PORT, 8080),
        one("PORT", "-9223372036854775809", &C::PORT, 8080),
        // The default redirect address names the port served.
        reads({{"PORT", "9090"}}, {{&C::OAUTH_REDIRECT_URL, "http://localhost:9090/api/auth/google/callback"}}),
        reads({{"PORT", "+9090"}, {"OAUTH_REDIRECT_URL", ""}},
              {{&C::OAUTH_REDIRECT_URL, "http://localhost:9090/api/auth/google/callback"}}),
        reads({{"PORT", "abc"}}, {{&C::OAUTH_REDIRECT_URL, "http://localhost:8080/api/auth/google/callback"}}),
        reads({{"PORT", "9090"}, {"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"}},
              {{&C::OAUTH_REDIRECT_URL, "https://signin.qel.edu/api/auth/google/callback"}}),
        // Text settings as found, blanks and quotes kept; Google's
        // endpoints are their defaults when empty.
        reads({{"DB_URI", " postgres://u@h/d "},
               {"DB_NAME", "qel db"},
               {"DB_USER", "o'neil"},
               {"METRICS_ADDR", "127.0.0.1:9090"},
               {"AUTH_LOG", "/var/log/qel/auth.log"},
               {"OAUTH_CLIENT_ID", " c "},
               {"OAUTH_CLIENT_SECRET", "s\\"},
               {"TRUSTED_PROXIES", "10.0.0.0/8, x"}},
              {{&C::DB_URI, " postgres://u@h/d "},
               {&C::DB_NAME, "qel db"},
               {&C::DB_USER, "o'neil"},
               {&C::METRICS_ADDR, "127.0.0.1:9090"},
               {&C::AUTH_LOG, "/var/log/qel/auth.log"},
               {&C::OAUTH_CLIENT_ID, " c "},
               {&C::OAUTH_CLIENT_SECRET, "s\\"},
               {&C::TRUSTED_PROXIES, "10.0.0.0/8, x"}}),
        reads({{"GOOGLE_AUTH_URL", ""}, {"GOOGLE_TOKEN_URL", "http://127.0.0.1:9000/token"}},
              {{&C::GOOGLE_AUTH_URL, "https://accounts.google.com/o/oauth2/auth"},
               {&C::GOOGLE_TOKEN_URL, "http://127.0.0.1:9000/token"},
               {&C::GOOGLE_USERINFO_URL, "https://www.googleapis.com/oauth2/v2/userinfo"}}),
        // Seconds within bounds.
        one("SHUTDOWN_DELAY", kUnset, &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", "", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", "0", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", "15", &C::SHUTDOWN_DELAY, 15),
        one("SHUTDOWN_DELAY", "+15", &C::SHUTDOWN_DELAY, 15),
        one("SHUTDOWN_DELAY", "3600", &C::SHUTDOWN_DELAY, 3600),
        one("SHUTDOWN_DELAY", "3601", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", "-1", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", "1.5", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", "15s", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", " 15", &C::SHUTDOWN_DELAY, 0),
        one("SHUTDOWN_DELAY", kHuge, &C::SHUTDOWN_DELAY, 0),
        reads({}, {{{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 5}}}),
        reads({{"SESSION_MAX_AGE", ""}, {"SESSION_CACHE_SECONDS", ""}},
              {{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 5}}),
        reads({{"SESSION_MAX_AGE", "0"}, {"SESSION_CACHE_SECONDS", "0"}},
              {{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 0}}),
        reads({{"SESSION_MAX_AGE", "59"}, {"SESSION_CACHE_SECONDS", "59"}},
              {{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 59}}),
        reads({{"SESSION_MAX_AGE", "60"}, {"SESSION_CACHE_SECONDS", "60"}},
              {{&C::SESSION_MAX_AGE, 60}, {&C::SESSION_CACHE_SECONDS, 60}}),
        reads({{"SESSION_MAX_AGE", "3600"}, {"SESSION_CACHE_SECONDS", "3600"}},
              {{&C::SESSION_MAX_AGE, 3600}, {&C::SESSION_CACHE_SECONDS, 3600}}),
        reads({{"SESSION_MAX_AGE", "3601"}, {"SESSION_CACHE_SECONDS", "3601"}},
              {{&C::SESSION_MAX_AGE, 3601}, {&C::SESSION_CACHE_SECONDS, 5}}),
        reads({{"SESSION_MAX_AGE", "31536000"}, {"SESSION_CACHE_SECONDS", "31536000"}},
              {{&C::SESSION_MAX_AGE, 31536000}, {&C::SESSION_CACHE_SECONDS, 5}}),
        reads({{"SESSION_MAX_AGE", "31536001"}, {"SESSION_CACHE_SECONDS", "31536001"}},
              {{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 5}}),
        reads({{"SESSION_MAX_AGE", "-5"}, {"SESSION_CACHE_SECONDS", "-5"}},
              {{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 5}}),
        reads({{"SESSION_MAX_AGE", "12h"}, {"SESSION_CACHE_SECONDS", "12h"}},
              {{&C::SESSION_MAX_AGE, 43200}, {&C::SESSION_CACHE_SECONDS, 5}}),
        reads({{"SESSION_MAX_AGE", "+90"}, {"SESSION_CACHE_SECONDS", "+90"}},
              {{&C::SESSION_MAX_AGE, 90}, {&C::SESSION_CACHE_SECONDS, 90}}),
        // The idle time-out's bound is the SESSION_MAX_AGE in use.
        reads({}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", ""}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "0"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "300"}}, {{&C::SESSION_IDLE_TIMEOUT, 300}}),
        reads({{"SESSION_IDLE_TIMEOUT", "+900"}}, {{&C::SESSION_IDLE_TIMEOUT, 900}}),
        reads({{"SESSION_IDLE_TIMEOUT", "299"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "43200"}}, {{&C::SESSION_IDLE_TIMEOUT, 43200}}),
        reads({{"SESSION_IDLE_TIMEOUT", "43201"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "600"}, {"SESSION_MAX_AGE", "600"}}, {{&C::SESSION_IDLE_TIMEOUT, 600}}),
        reads({{"SESSION_IDLE_TIMEOUT", "601"}, {"SESSION_MAX_AGE", "600"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "-300"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "15m"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", " 300"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        reads({{"SESSION_IDLE_TIMEOUT", "99999999999999999999"}}, {{&C::SESSION_IDLE_TIMEOUT, 0}}),
        one("SESSION_MAX_PER_STUDENT", kUnset, &C::SESSION_MAX_PER_STUDENT, 20),
        one("SESSION_MAX_PER_STUDENT", "", &C::SESSION_MAX_PER_STUDENT, 20),
        one("SESSION_MAX_PER_STUDENT", "1", &C::SESSION_MAX_PER_STUDENT, 1),
        one("SESSION_MAX_PER_STUDENT", "+5", &C::SESSION_MAX_PER_STUDENT, 5),
        one("SESSION_MAX_PER_STUDENT", "1000", &C::SESSION_MAX_PER_STUDENT, 1000),
        one("SESSION_MAX_PER_STUDENT", "0", &C::SESSION_MAX_PER_STUDENT, 20),
        one("SESSION_MAX_PER_STUDENT", "-1", &C::SESSION_MAX_PER_STUDENT, 20),
        one("SESSION_MAX_PER_STUDENT", "1001", &C::SESSION_MAX_PER_STUDENT, 20),
        one("SESSION_MAX_PER_STUDENT", "many", &C::SESSION_MAX_PER_STUDENT, 20),
        one("SESSION_MAX_PER_STUDENT", "5 ", &C::SESSION_MAX_PER_STUDENT, 20),
        // Connection counts from 0 up.
        one("DB_MAX_IDLE_CONNS", kUnset, &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", "", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", "0", &C::DB_MAX_IDLE_CONNS, 0),
        one("DB_MAX_IDLE_CONNS", "64", &C::DB_MAX_IDLE_CONNS, 64),
        one("DB_MAX_IDLE_CONNS", "+64", &C::DB_MAX_IDLE_CONNS, 64),
        one("DB_MAX_IDLE_CONNS", "9223372036854775807", &C::DB_MAX_IDLE_CONNS, 9223372036854775807),
        one("DB_MAX_IDLE_CONNS", "-1", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", "-3", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", "6.4", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", "64 ", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", " 64", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", "many", &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_IDLE_CONNS", kHuge, &C::DB_MAX_IDLE_CONNS, 2),
        one("DB_MAX_OPEN_CONNS", kUnset, &C::DB_MAX_OPEN_CONNS, 32),
        one("DB_MAX_OPEN_CONNS", "0", &C::DB_MAX_OPEN_CONNS, 0),
        one("DB_MAX_OPEN_CONNS", "100", &C::DB_MAX_OPEN_CONNS, 100),
        one("DB_MAX_OPEN_CONNS", "-3", &C::DB_MAX_OPEN_CONNS, 32),
        one("GOOGLE_TIMEOUT", kUnset, &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", "", &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", "0", &C::GOOGLE_TIMEOUT, 0),
        one("GOOGLE_TIMEOUT", "5", &C::GOOGLE_TIMEOUT, 5),
        one("GOOGLE_TIMEOUT", "+5", &C::GOOGLE_TIMEOUT, 5),
        one("GOOGLE_TIMEOUT", "3600", &C::GOOGLE_TIMEOUT, 3600),
        one("GOOGLE_TIMEOUT", "3601", &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", "-1", &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", "2.5", &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", "10s", &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", " 5", &C::GOOGLE_TIMEOUT, 30),
        one("GOOGLE_TIMEOUT", kHuge, &C::GOOGLE_TIMEOUT, 30),
        reads({}, {{&C::DB_CONNECT_TIMEOUT, 10}, {&C::DB_DEAD_PEER_TIMEOUT, 30}}),
        reads({{"DB_CONNECT_TIMEOUT", ""}, {"DB_DEAD_PEER_TIMEOUT", ""}},
              {{&C::DB_CONNECT_TIMEOUT, 10}, {&C::DB_DEAD_PEER_TIMEOUT, 30}}),
        reads({{"DB_CONNECT_TIMEOUT", "0"}, {"DB_DEAD_PEER_TIMEOUT", "0"}},
              {{&C::DB_CONNECT_TIMEOUT, 0}, {&C::DB_DEAD_PEER_TIMEOUT, 0}}),
        reads({{"DB_CONNECT_TIMEOUT", "1"}, {"DB_DEAD_PEER_TIMEOUT", "1"}},
              {{&C::DB_CONNECT_TIMEOUT, 1}, {&C::DB_DEAD_PEER_TIMEOUT, 1}}),
        reads({{"DB_CONNECT_TIMEOUT", "+7"}, {"DB_DEAD_PEER_TIMEOUT", "+7"}},
              {{&C::DB_CONNECT_TIMEOUT, 7}, {&C::DB_DEAD_PEER_TIMEOUT, 7}}),
        reads({{"DB_CONNECT_TIMEOUT", "3600"}, {"DB_DEAD_PEER_TIMEOUT", "3600"}},
              {{&C::DB_CONNECT_TIMEOUT, 3600}, {&C::DB_DEAD_PEER_TIMEOUT, 3600}}),
        reads({{"DB_CONNECT_TIMEOUT", "3601"}, {"DB_DEAD_PEER_TIMEOUT", "3601"}},
              {{&C::DB_CONNECT_TIMEOUT, 10}, {&C::DB_DEAD_PEER_TIMEOUT, 30}}),
        reads({{"DB_CONNECT_TIMEOUT", "-1"}, {"DB_DEAD_PEER_TIMEOUT", "-1"}},
              {{&C::DB_CONNECT_TIMEOUT, 10}, {&C::DB_DEAD_PEER_TIMEOUT, 30}}),
        reads({{"DB_CONNECT_TIMEOUT", "2.5"}, {"DB_DEAD_PEER_TIMEOUT", "2.5"}},
              {{&C::DB_CONNECT_TIMEOUT, 10}, {&C::DB_DEAD_PEER_TIMEOUT, 30}}),
        reads({{"DB_CONNECT_TIMEOUT", "10s"}, {"DB_DEAD_PEER_TIMEOUT", "10s"}},
              {{&C::DB_CONNECT_TIMEOUT, 10}, {&C::DB_DEAD_PEER_TIMEOUT, 30}}),
        // The public port's time-outs, up to a day.
        one("HTTP_READ_TIMEOUT", kUnset, &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", "", &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", "0", &C::HTTP_READ_TIMEOUT, 0),
        one("HTTP_READ_TIMEOUT", "1", &C::HTTP_READ_TIMEOUT, 1),
        one("HTTP_READ_TIMEOUT", "+30", &C::HTTP_READ_TIMEOUT, 30),
        one("HTTP_READ_TIMEOUT", "86400", &C::HTTP_READ_TIMEOUT, 86400),
        one("HTTP_READ_TIMEOUT", "86401", &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", "-1", &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", "1.5", &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", "30s", &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", " 30", &C::HTTP_READ_TIMEOUT, 60),
        one("HTTP_READ_TIMEOUT", kHuge, &C::HTTP_READ_TIMEOUT, 60),
        reads({{"HTTP_READ_TIMEOUT", "5"},
               {"HTTP_IDLE_TIMEOUT", "0"},
               {"HTTP_WRITE_TIMEOUT", "soon"},
               {"MAX_CONNECTIONS", "100"},
               {"HTTP_BUFFER_BUDGET", "64"}},
              {{&C::HTTP_READ_TIMEOUT, 5},
               {&C::HTTP_IDLE_TIMEOUT, 0},
               {&C::HTTP_WRITE_TIMEOUT, 60},
               {&C::MAX_CONNECTIONS, 100},
               {&C::HTTP_BUFFER_BUDGET, 64}}),
        // Client connections: by default what the open-files limit leaves,
        // and a limit that leaves nothing over still lets one in.
        reads({}, {{&C::MAX_CONNECTIONS, 960}}, 1024),
        reads({{"MAX_CONNECTIONS", ""}}, {{&C::MAX_CONNECTIONS, 960}}, 1024),
        reads({{"MAX_CONNECTIONS", "500"}}, {{&C::MAX_CONNECTIONS, 500}}, 1024),
        reads({{"MAX_CONNECTIONS", "5000"}}, {{&C::MAX_CONNECTIONS, 5000}}, 1024),
        reads({{"MAX_CONNECTIONS", "+1"}}, {{&C::MAX_CONNECTIONS, 1}}, 1024),
        reads({{"MAX_CONNECTIONS", "0"}}, {{&C::MAX_CONNECTIONS, 960}}, 1024),
        reads({{"MAX_CONNECTIONS", "-5"}}, {{&C::MAX_CONNECTIONS, 960}}, 1024),
        reads({{"MAX_CONNECTIONS", "lots"}}, {{&C::MAX_CONNECTIONS, 960}}, 1024),
        reads({{"MAX_CONNECTIONS", "1e4"}}, {{&C::MAX_CONNECTIONS, 960}}, 1024),
        reads({}, {{&C::MAX_CONNECTIONS, 1}}, 64),
        reads({}, {{&C::MAX_CONNECTIONS, 1}}, 20),
        reads({}, {{&C::MAX_CONNECTIONS, 16384}}, 16448),
        reads({}, {{&C::MAX_CONNECTIONS, 16384}}, 65536),
        reads({}, {{&C::MAX_CONNECTIONS, 16384}}, UINT64_MAX),
        reads({{"MAX_CONNECTIONS", "100000"}}, {{&C::MAX_CONNECTIONS, 100000}}, 65536),
        one("HTTP_BUFFER_BUDGET", kUnset, &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", "", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", "16", &C::HTTP_BUFFER_BUDGET, 16),
        one("HTTP_BUFFER_BUDGET", "+512", &C::HTTP_BUFFER_BUDGET, 512),
        one("HTTP_BUFFER_BUDGET", "1048576", &C::HTTP_BUFFER_BUDGET, 1048576),
        one("HTTP_BUFFER_BUDGET", "1048577", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", "15", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", "0", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", "-1", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", "1G", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", " 64", &C::HTTP_BUFFER_BUDGET, 256),
        one("HTTP_BUFFER_BUDGET", kHuge, &C::HTTP_BUFFER_BUDGET, 256),
        // How the database is reached.
        reads({}, {{&C::DB_TARGET_SESSION_ATTRS, ""},
                   {&C::DB_SSLMODE, ""},
                   {&C::DB_SSLROOTCERT, ""},
                   {&C::DB_STATEMENTS, "named"}}),
        reads({{"DB_TARGET_SESSION_ATTRS", "read-write"},
               {"DB_SSLMODE", "verify-full"},
               {"DB_SSLROOTCERT", "/etc/qel signin/ca.pem"},
               {"DB_STATEMENTS", "unnamed"}},
              {{&C::DB_TARGET_SESSION_ATTRS, "read-write"},
               {&C::DB_SSLMODE, "verify-full"},
               {&C::DB_SSLROOTCERT, "/etc/qel signin/ca.pem"},
               {&C::DB_STATEMENTS, "unnamed"}}),
        // A mode libpq does not know is kept, for libpq to refuse.
        reads({{"DB_SSLMODE", "verify_full"}, {"DB_TARGET_SESSION_ATTRS", "writable"}},
              {{&C::DB_SSLMODE, "verify_full"}, {&C::DB_TARGET_SESSION_ATTRS, "writable"}}),
        one("DB_STATEMENTS", kUnset, &C::DB_STATEMENTS, "named"),
        one("DB_STATEMENTS", "", &C::DB_STATEMENTS, "named"),
        one("DB_STATEMENTS", "named", &C::DB_STATEMENTS, "named"),
        one("DB_STATEMENTS", "unnamed", &C::DB_STATEMENTS, "unnamed"),
        one("DB_STATEMENTS", "Unnamed", &C::DB_STATEMENTS, "named"),
        one("DB_STATEMENTS", " unnamed", &C::DB_STATEMENTS, "named"),
        one("DB_STATEMENTS", "none", &C::DB_STATEMENTS, "named"),
        one("AUTH_LOG_FORMAT", kUnset, &C::AUTH_LOG_FORMAT, "text"),
        one("AUTH_LOG_FORMAT", "json", &C::AUTH_LOG_FORMAT, "json"),
        one("AUTH_LOG_FORMAT", "JSON", &C::AUTH_LOG_FORMAT, "text"),
        // The browser's pages and where they lead.
        reads({}, {{&C::INSTITUTION_NAME, "your institution"},
                   {&C::SIGNED_IN_URL, "/api/auth/signin"},
                   {&C::SESSION_COOKIE_DOMAIN, ""}}),
        reads({{"INSTITUTION_NAME", "QEL University"}, {"SIGNED_IN_URL", "/portal?x=1"}},
              {{&C::INSTITUTION_NAME, "QEL University"},
               {&C::SIGNED_IN_URL, "/portal?x=1"},
               {&C::SESSION_COOKIE_DOMAIN, ""}}),
        reads({{"INSTITUTION_NAME", "QEL\nUniversity"}, {"SIGNED_IN_URL", "//evil.example"}},
              {{&C::INSTITUTION_NAME, "your institution"},
               {&C::SIGNED_IN_URL, "/api/auth/signin"},
               {&C::SESSION_COOKIE_DOMAIN, ""}}),
        reads({{"SIGNED_IN_URL", "https://apps.qel.edu/"}}, {{&C::INSTITUTION_NAME, "your institution"},
                                                             {&C::SIGNED_IN_URL, "/api/auth/signin"},
                                                             {&C::SESSION_COOKIE_DOMAIN, ""}}),
        reads({{"SIGNED_IN_URL", "https://apps.qel.edu/"}, {"RETURN_TO_HOSTS", "apps.qel.edu"}},
              {{&C::INSTITUTION_NAME, "your institution"},
               {&C::SIGNED_IN_URL, "https://apps.qel.edu/"},
               {&C::SESSION_COOKIE_DOMAIN, ""}}),
        reads({{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
               {"SESSION_COOKIE_DOMAIN", "QEL.edu"}},
              {{&C::INSTITUTION_NAME, "your institution"},
               {&C::SIGNED_IN_URL, "/api/auth/signin"},
               {&C::SESSION_COOKIE_DOMAIN, "qel.edu"}}),
        reads({{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
               {"SESSION_COOKIE_DOMAIN", "signin.qel.edu"}},
              {{&C::INSTITUTION_NAME, "your institution"},
               {&C::SIGNED_IN_URL, "/api/auth/signin"},
               {&C::SESSION_COOKIE_DOMAIN, "signin.qel.edu"}}),
        reads({{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
               {"SESSION_COOKIE_DOMAIN", "other.edu"}},
              {{&C::INSTITUTION_NAME, "your institution"},
               {&C::SIGNED_IN_URL, "/api/auth/signin"},
               {&C::SESSION_COOKIE_DOMAIN, ""}}),
        reads({{"OAUTH_REDIRECT_URL", "https://signin.qel.edu/api/auth/google/callback"},
               {"SESSION_COOKIE_DOMAIN", "el.edu"}},
              {{&C::INSTITUTION_NAME, "your institution"},
               {&C::SIGNED_IN_URL, "/api/auth/signin"},
               {&C::SESSION_COOKIE_DOMAIN, ""}}),

        // Every warning a setting the service cannot use as given gives, in
        // the settings' order.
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
         {"Warning: MAX_CONNECTIONS \"0\" is not a whole number from 1 up; using 960"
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
        // Warnings of different settings come in the settings' order.
        {{{"DB_STATEMENTS", "Unnamed"}, {"DB_HOST", "db1.qel.edu"}, {"INSTITUTION_NAME", "QEL\x7f"}},
         {"Warning: DB_SSLMODE \"disable\" with DB_HOST \"db1.qel.edu\", which is not this machine: students' names "
          "and addresses may cross the network in the clear; use verify-full with DB_SSLROOTCERT",
          "Warning: DB_STATEMENTS \"Unnamed\" is not named or unnamed; using named",
          "Warning: INSTITUTION_NAME \"QEL\\x7f\" is longer than 100 bytes or holds a control byte; using \"your "
          "institution\""}},
    };
    // The checks in the body are EXPECT ones, which do not stop the test, so one run reports each
    // row that fails and not just the first.
    for (const auto& c : cases) {
        // Rows have no names or numbers, so the settings themselves serve as the label by which a
        // failing row is found.
        std::string shown;
        // Writes for example "PORT=abc SHUTDOWN_DELAY=soon ". The values must not be null, since
        // appending a null pointer to a string is undefined; one keeps to this by turning a null
        // text into no entry at all.
        for (const auto& [name, value] : c.env) shown += std::string(name) + "=" + value + " ";
        // The trace lasts until the end of this pass of the loop, so it is attached to the
        // warnings check and to each value check of the row. A row without settings shows just
        // "(of 1024 files)", or whichever limit it gives.
        SCOPED_TRACE(shown + "(of " + std::to_string(c.openFiles) + " files)");
        // One call yields both the Config and the list of warnings, and the row decides which is
        // compared. The environment is replaced by a function from name to text, so nothing has to
        // be set or cleaned up between rows.
        const configs::Settings read = configs::readSettings(
            [&](const char* name) {
                // Walks the row's few entries and compares names by content; comparing the two
                // pointers could miss equal names stored at different places. The view returned
                // points into the row's literal, which outlives the call, so nothing is copied.
                for (const auto& [n, value] : c.env)
                    if (std::string_view(n) == name) return std::string_view(value);
                // A name that the row does not list gives an empty view. A variable set to ""
                // gives an empty view as well, which fits the rows that expect the same default
                // for both, such as 8080 for PORT.
                return std::string_view();
            },
            c.openFiles);
        // Value rows skip this, so their bad values need not repeat the warnings. Those sentences
        // are checked in the rows made for them.
        if (c.checksWarnings) {
            // Compares the number of lines, their order and their text. A missing warning, an
            // extra one or two in the wrong order fails the row, which is how the rows with
            // several bad settings pin the order.
            EXPECT_EQ(read.warnings, c.warnings);
        }
        // Warning rows hold no entries here and pass straight through. In a value row each entry
        // is checked by itself, so one wrong member does not hide the next.
        for (const Want& w : c.want) {
            // Each entry has one of its two pointers set by its constructor, so a null number
            // means that text is the one to follow. Following the null one would be undefined.
            if (w.number) {
                // The dot binds tighter than the member-pointer operator, so w.number is taken
                // first and then applied to read.config. No parentheses are needed.
                EXPECT_EQ(read.config.*w.number, w.n);
            } else {
                // An exact comparison, so blanks and quotes count: a client id given as " c " has
                // to come back with both blanks, and a cookie domain has to come back in the
                // expected case.
                EXPECT_EQ(read.config.*w.text, w.s);
            }
        }
    }
}

}  // namespace
