#pragma once
// How a setting's text becomes its value, and the warning when the service
// cannot use it as given: the rules that configs/initConfig.cpp's table of
// settings names.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "configs/initConfig.hpp"

namespace configs {

constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();

// What a rule takes, beyond a number's bounds and a word's list; some read
// a setting before them as well.
enum class Kind : std::uint8_t {
    Text,               // as found
    Number,             // a whole number from min to max
    Word,               // one of words
    Known,              // as found; empty or one of words, or no connection succeeds
    IdleTimeout,        // 0, or a whole number of seconds from min to SESSION_MAX_AGE
    Connections,        // a whole number from min up; by default what the open-files limit leaves
    RedirectUrl,        // by default on PORT; an http(s) address of the callback's route
    Endpoint,           // the default when empty; https or this machine once OAUTH_CLIENT_ID is set
    ClientSecret,       // as found; the client's two halves, or neither
    Ports,              // as found; one port for all of DB_HOST, or one for each
    TransportSecurity,  // Known; and a check of the server unless DB_HOST is this machine
    Domains,            // as found; domain names
    InstitutionName,    // 1 to kMaxInstitutionName bytes without a control byte
    ReturnToHosts,      // as found; entries that are no host pattern are left out
    SignedInUrl,        // a page return_to may name under RETURN_TO_HOSTS
    CookieDomain,       // a domain that is or holds OAUTH_REDIRECT_URL's host, in lower case
    Proxies,            // as found; entries that are no address or range are left out
};

// How a setting's text becomes its value. A text that the rule cannot use
// gives the member's default (its initializer in Config) and a warning:
// for a number, that it is not a whole number [of unit] [from min up | to
// max], then lead, the value used instead, tail.
struct Rule {
    Kind kind = Kind::Text;
    std::int64_t min = kLeast, max = kMost;
    std::string_view unit;
    std::string_view lead = "using ", tail;
    std::span<const std::string_view> words;

    constexpr Rule instead(std::string_view leadText, std::string_view tailText = {}) const {
        Rule r = *this;
        r.lead = leadText;
        r.tail = tailText;
        return r;
    }
};

constexpr Rule checked(Kind kind) {
    Rule r;
    r.kind = kind;
    return r;
}

constexpr Rule whole(std::int64_t min, std::int64_t max, std::string_view unit = {}, Kind kind = Kind::Number) {
    Rule r = checked(kind);
    r.min = min;
    r.max = max;
    r.unit = unit;
    return r;
}

constexpr Rule listed(Kind kind, std::span<const std::string_view> words) {
    Rule r = checked(kind);
    r.words = words;
    return r;
}

// A row of the table of settings: the variable, the member its value goes
// to (a number or a text), and its rule.
struct Setting {
    const char* name;
    std::int64_t Config::*number = nullptr;
    std::string Config::*text = nullptr;
    Rule rule;

    constexpr Setting(const char* n, std::int64_t Config::*m, Rule r) : name(n), number(m), rule(r) {}
    constexpr Setting(const char* n, std::string Config::*m, Rule r = {}) : name(n), text(m), rule(r) {}
};

// What a rule makes of a setting's text (the member's kind of value) and
// the lines that say why the service cannot use it as given.
struct Parsed {
    std::int64_t number = 0;
    std::string text;
    std::vector<std::string> warnings;
};

// What the rules of later settings read: the settings read so far (the
// others at their defaults), and the open-files limit.
struct Context {
    const Config& read;
    std::uint64_t openFiles;
};

// What s's rule makes of text, its variable's text (empty when unset).
Parsed parse(const Setting& s, std::string_view text, const Context& context);

}  // namespace configs
