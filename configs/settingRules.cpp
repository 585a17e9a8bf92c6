/*
 * Turns the text of one setting into a number or a text plus the warnings to show for it. parse
 * picks a helper by the rule's kind; the helper returns a Parsed holding the value to use, and an
 * unusable text adds a warning instead of stopping anything. Defaults come from a single
 * default-built Config, reached through the setting's member pointer. Some rules compare their
 * text with settings read before, so PORT, DB_HOST, SESSION_MAX_AGE, OAUTH_CLIENT_ID,
 * RETURN_TO_HOSTS and OAUTH_REDIRECT_URL have to be in context.read before the settings that
 * depend on them are parsed; otherwise these are judged against defaults.
 */
#include "configs/settingRules.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "escape/escape.hpp"
#include "http/forwarded.hpp"
#include "http/url.hpp"
#include "oauth2/return_to.hpp"

namespace configs {

namespace {

using Lines = std::vector<std::string>;

// The descriptors kept back from MAX_CONNECTIONS for the pools, files and
// the metrics port; past the most a default would only let more requests
// hold buffers than memory and the buffer budget serve well.
constexpr std::uint64_t kReservedFiles = 64;
constexpr std::uint64_t kMostDefaultConnections = 16384;

// Builds the default redirect address and checks a given one, so it has to stay equal to the path
// the callback is served on.
constexpr std::string_view kCallbackPath = "/api/auth/google/callback";
// Counted in bytes, not characters: a name written in two-byte UTF-8 letters fits 50 of them.
constexpr std::size_t kMaxInstitutionName = 100;

// A whole decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
    // from_chars takes "-" but not "+".
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        // Without this check "+-5" would reach from_chars as "-5" and be read as minus five.
        if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first byte it cannot use, so "12x" parses as 12 with end at the "x";
    // comparing end with the end of the text refuses it. A number past 64 bits is refused through
    // ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The number text gives within [min, max], or fallback; false when text
// is set and gives none.
bool numberWithin(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t fallback,
                  std::int64_t& value) {
    // Set before any check, so value is usable even when the result is false: callers store it and
    // add only the warning.
    value = fallback;
    if (text.empty()) return true;
    const auto n = wholeNumber(text);
    if (!n || *n < min || *n > max) return false;
    value = *n;
    return true;
}

// The comparison is exact, case included: "Disable" does not match "disable".
bool oneOf(std::string_view value, std::span<const std::string_view> words) {
    return std::ranges::find(words, value) != words.end();
}

std::string joined(std::span<const std::string_view> words, std::string_view separator) {
    std::string out;
    for (std::string_view w : words) out.append(out.empty() ? "" : separator).append(w);
    return out;
}

// The entries of a comma list, empty ones included.
std::vector<std::string_view> entries(std::string_view list) {
    // The results are views into list and hold no copy, so the list's text must outlive them.
    // Blanks around an entry are kept.
    std::vector<std::string_view> out;
    // The bound is <= so that an end after a comma still yields an entry: "a," gives "a" and "",
    // and an empty list gives one empty entry. With < the last one would be lost, and the host and
    // port counts in ports would be off.
    for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        out.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

// "Warning: NAME "value" says": the value in double quotes, escaped, so a
// setting cannot end the line or send the terminal an escape.
std::string warning(std::string_view name, std::string_view value, std::string_view says) {
    return "Warning: " + std::string(name) + " " + escape::quote(value) + " " + std::string(says);
}

// "not a whole number of seconds from 0 to 3600"
std::string wholeNumberOf(const Rule& rule) {
    // An open bound is left out: from 1 with no maximum reads "not a whole number from 1 up", and
    // with neither bound just "not a whole number".
    std::string out = "not a whole number";
    if (!rule.unit.empty()) out.append(" of ").append(rule.unit);
    if (rule.min != kLeast) out.append(" from ").append(std::to_string(rule.min));
    if (rule.min != kLeast && rule.max == kMost) out.append(" up");
    if (rule.max != kMost) out.append(" to ").append(std::to_string(rule.max));
    return out;
}

// Taking each byte as unsigned char matters: where char is signed, the bytes of a UTF-8 letter
// would be negative, fall below 0x20 and be refused as controls.
bool institutionName(std::string_view s) {
    return !s.empty() && s.size() <= kMaxInstitutionName &&
           std::ranges::none_of(s, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Keeps just the entries the parser accepted; the refused ones get their warnings under
// Kind::ReturnToHosts.
oauth2::ReturnTo returnToOf(std::string_view hosts) {
    return {.hosts = oauth2::parseHostList(hosts).hosts};
}

// The host of redirectURL is domain or below it, so that the browser takes
// a cookie for domain from it.
bool holdsRedirectHost(std::string_view domain, std::string_view redirectURL) {
    auto url = http::parseUrl(redirectURL);
    if (!url || !http::isHostName(domain)) return false;
    // Two patterns are tried, the domain itself and then the hosts below it: for a redirect host
    // auth.qel.edu, "auth.qel.edu" matches by the first and "qel.edu" by the second.
    return oauth2::HostPattern{escape::lowered(domain), false}.matches(url->host) ||
           oauth2::HostPattern{escape::lowered(domain), true}.matches(url->host);
}

// A host of DB_HOST on this machine: a socket folder, or a loopback name
// or address.
bool onThisMachine(std::string_view host) {
    // libpq takes an empty host as its default local one and a leading "@" as a socket in the
    // abstract namespace, so neither crosses the network.
    return host.empty() || host.starts_with('/') || host.starts_with('@') || http::isLoopbackHost(host);
}

// Copies text into the result, so the caller's view may end afterwards. number stays 0, which
// suits settings whose member is a text.
Parsed asFound(std::string_view text, Lines warnings = {}) {
    Parsed p;
    p.text = text;
    p.warnings = std::move(warnings);
    return p;
}

// Built once, on first use, and kept for the whole run, so references into it stay valid. Changing
// an initializer in Config changes both the fallback and the number or text its warning names.
const Config& defaults() {
    static const Config config;
    return config;
}

// s must be a setting with a number member, since s.number is followed without a check. For a
// range of 0 to 3600 seconds and a default of 60, "4000" gives 60 and a warning ending "is not a
// whole number of seconds from 0 to 3600; using 60", while an empty text gives 60 silently.
Parsed number(const Setting& s, std::string_view text) {
    Parsed p;
    const std::int64_t fallback = defaults().*s.number;
    if (!numberWithin(text, s.rule.min, s.rule.max, fallback, p.number))
        p.warnings.push_back(warning(s.name, text,
                                     "is " + wholeNumberOf(s.rule) + "; " + std::string(s.rule.lead) +
                                         std::to_string(fallback) + std::string(s.rule.tail)));
    return p;
}

// The upper bound is SESSION_MAX_AGE as already read, not rule.max. With a minimum of 60 and
// SESSION_MAX_AGE at 3600, "0" and "900" stand, while "30" and "7200" give a warning and leave
// p.number at its initial 0. An empty text gives 0 without a warning.
Parsed idleTimeout(const Setting& s, std::string_view text, const Config& read) {
    Parsed p;
    if (text.empty()) return p;
    const auto n = wholeNumber(text);
    if (n && (*n == 0 || (*n >= s.rule.min && *n <= read.SESSION_MAX_AGE))) {
        p.number = *n;
        return p;
    }
    p.warnings.push_back(warning(s.name, text,
                                 "is neither 0 nor a whole number of " + std::string(s.rule.unit) + " from " +
                                     std::to_string(s.rule.min) + " to SESSION_MAX_AGE (" +
                                     std::to_string(read.SESSION_MAX_AGE) + "); using 0" + std::string(s.rule.tail)));
    return p;
}

Parsed connections(const Setting& s, std::string_view text, std::uint64_t openFiles) {
    // The comparison guards the unsigned subtraction, which would wrap to a huge number at a limit
    // below 64. A limit of 1024 gives a default of 960, a limit of 64 or less gives 1, and a very
    // large one is capped at 16384, which also keeps the cast to a signed number in range. A
    // number that is set is held to the rule's bounds, not to this room.
    const std::uint64_t room = openFiles > kReservedFiles ? openFiles - kReservedFiles : 1;
    const auto fallback = static_cast<std::int64_t>(std::min(room, kMostDefaultConnections));
    Parsed p;
    if (!numberWithin(text, s.rule.min, s.rule.max, fallback, p.number))
        p.warnings.push_back(warning(s.name, text,
                                     "is " + wholeNumberOf(s.rule) + "; using " + std::to_string(fallback) +
                                         ", the open-files limit less " + std::to_string(kReservedFiles) +
                                         " (at most " + std::to_string(kMostDefaultConnections) + ")"));
    return p;
}

// DB_SSLMODE (empty is "disable"): a mode libpq knows, which checks the
// server's certificate unless every host of DB_HOST is this machine.
Lines transportSecurity(const Setting& s, std::string_view text, const Config& read) {
    const std::string_view mode = text.empty() ? "disable" : text;
    constexpr std::string_view cannot = "; every connection to the database fails";
    if (!oneOf(mode, s.rule.words))
        return {warning(s.name, mode, "is not one of " + joined(s.rule.words, ", ") + std::string(cannot))};
    // These two modes check the certificate, so it does not matter where the hosts are.
    if (mode == "verify-ca" || mode == "verify-full") return {};
    // Returns at the first host off this machine, so a list gives at most one warning:
    // "localhost,db1" is reported for db1. An empty DB_HOST is one empty entry, which counts as
    // this machine.
    for (std::string_view host : entries(read.DB_HOST)) {
        if (onThisMachine(host)) continue;
        const std::string risk = mode == "require"
                                     ? "the database server's certificate is not checked, so anyone on the way can "
                                       "pose as it"
                                     : "students' names and addresses may cross the network in the clear";
        return {warning(s.name, mode,
                        "with DB_HOST " + escape::quote(host) + ", which is not this machine: " + risk +
                            "; use verify-full with DB_SSLROOTCERT")};
    }
    return {};
}

// A text without a comma is one port for all hosts, or none, and is fine with any number of them.
// Otherwise the counts must agree, as libpq pairs the two lists by position: "5432,5433" with
// three hosts gets the warning.
Lines ports(const Setting& s, std::string_view text, const Config& read) {
    if (text.find(',') == std::string_view::npos) return {};
    const std::size_t portCount = entries(text).size(), hostCount = entries(read.DB_HOST).size();
    if (portCount == hostCount) return {};
    return {warning(s.name, text,
                    "lists " + std::to_string(portCount) + " ports for " + std::to_string(hostCount) +
                        " hosts of DB_HOST; give one port for all, or one for each; every connection to the database "
                        "fails")};
}

// A single domain as it always was, each entry of a list on its own.
Lines domains(const Setting& s, std::string_view list) {
    if (list.empty()) return {};
    // The two forms differ in what a bad name costs: a lone one shuts out all addresses, while in
    // a list the other entries still work, so each bad entry gets its own warning.
    if (list.find(',') == std::string_view::npos) {
        if (http::isHostName(list)) return {};
        return {warning(s.name, list, "is not a domain name (such as qel.edu); no address will pass the check")};
    }
    Lines out;
    for (std::string_view entry : entries(list))
        if (!http::isHostName(entry))
            out.push_back(warning(s.name, list,
                                  "holds " + escape::quote(entry) +
                                      ", which is not a domain name (such as qel.edu); no address passes the check by "
                                      "it"));
    return out;
}

// The two checks are independent, so one address can get both warnings, and neither changes the
// value. The path is compared without its query: a callback address ending in "?x=1" still passes.
// An address that does not parse skips the path check.
Lines redirectUrl(const Setting& s, std::string_view url) {
    Lines out;
    if (!http::isWebAddress(url))
        out.push_back(warning(s.name, url,
                              "is not an absolute http or https address; Google cannot send the browser back to it"));
    if (auto parsed = http::parseUrl(url);
        parsed && parsed->target.substr(0, parsed->target.find('?')) != kCallbackPath)
        out.push_back(warning(s.name, url,
                              "does not lead to " + std::string(kCallbackPath) +
                                  ", the callback's route; Google sends the browser there only if a proxy in front "
                                  "maps it"));
    return out;
}

// Google refuses every exchange of a client that has half its credentials.
Lines clientSecret(std::string_view secret, const Config& read) {
    // These lines are written out instead of built by warning(), which would put the secret's text
    // in them.
    if (!read.OAUTH_CLIENT_ID.empty() && secret.empty())
        return {
            "Warning: OAUTH_CLIENT_ID is set and OAUTH_CLIENT_SECRET is empty: Google refuses every sign-in's token "
            "exchange (invalid_client)"};
    if (read.OAUTH_CLIENT_ID.empty() && !secret.empty())
        return {
            "Warning: OAUTH_CLIENT_SECRET is set and OAUTH_CLIENT_ID is empty: Google refuses every sign-in "
            "(invalid_client)"};
    return {};
}

// The entries of a list that its parser left out.
Lines leftOut(const Setting& s, std::string_view list, const std::vector<std::string>& refused,
              std::string_view isNot) {
    // Gives one warning for each refused entry. The setting's value keeps the whole list, so
    // whoever parses it later has to drop the same entries again, as returnToOf does.
    Lines out;
    for (const std::string& entry : refused)
        out.push_back(
            warning(s.name, list,
                    "holds " + escape::quote(entry) + ", which is not " + std::string(isNot) + "; it is left out"));
    return out;
}

// s must be a setting with a text member, since s.text is followed without a check.
const std::string& fallbackOf(const Setting& s) {
    return defaults().*s.text;
}

// The text as the setting's value when usable, otherwise its default and,
// when the text is set, a warning that says so.
Parsed textOr(const Setting& s, std::string_view text, bool usable, std::string_view says) {
    // An empty text that the rule accepts stays empty; one that it does not accept takes the
    // default silently, because an unset variable is no mistake.
    if (usable) return asFound(text);
    Parsed p = asFound(fallbackOf(s));
    if (!text.empty()) p.warnings.push_back(warning(s.name, text, says));
    return p;
}

}  // namespace

// Kinds that break out of the switch, and those whose text needs no change, keep the text as
// found. The switch has no default, so a compiler that checks enum switches can point out a new
// Kind without a case here.
Parsed parse(const Setting& s, std::string_view text, const Context& context) {
    const Config& read = context.read;
    switch (s.rule.kind) {
        case Kind::Text:
            break;
        case Kind::Number:
            return number(s, text);
        case Kind::Word:
            return textOr(s, text, oneOf(text, s.rule.words),
                          "is not " + joined(s.rule.words, " or ") + "; using " + fallbackOf(s));
        case Kind::Known:
            if (text.empty() || oneOf(text, s.rule.words)) break;
            return asFound(text, {warning(s.name, text,
                                          "is not one of " + joined(s.rule.words, ", ") +
                                              "; every connection to the database fails")});
        case Kind::IdleTimeout:
            return idleTimeout(s, text, read);
        case Kind::Connections:
            return connections(s, text, context.openFiles);
        case Kind::RedirectUrl: {
            const std::string url = !text.empty()
                                        ? std::string(text)
                                        : "http://localhost:" + std::to_string(read.PORT) + std::string(kCallbackPath);
            return asFound(url, redirectUrl(s, url));
        }
        case Kind::Endpoint: {
            // Checks the address that will be used, the default included. The view chosen here
            // points into text or the lasting defaults, and asFound copies it.
            Parsed p = asFound(text.empty() ? fallbackOf(s) : text);
            if (!read.OAUTH_CLIENT_ID.empty() && !http::isReachedPrivately(p.text))
                p.warnings.push_back(
                    warning(s.name, p.text, "is not https: codes and tokens would cross the network in the clear"));
            return p;
        }
        case Kind::ClientSecret:
            return asFound(text, clientSecret(text, read));
        case Kind::Ports:
            return asFound(text, ports(s, text, read));
        case Kind::TransportSecurity:
            return asFound(text, transportSecurity(s, text, read));
        case Kind::Domains:
            return asFound(text, domains(s, text));
        case Kind::InstitutionName:
            return textOr(s, text, institutionName(text),
                          "is longer than " + std::to_string(kMaxInstitutionName) +
                              " bytes or holds a control byte; using " + escape::quote(fallbackOf(s)));
        case Kind::ReturnToHosts:
            return asFound(text,
                           leftOut(s, text, oauth2::parseHostList(text).refused, "a host name or \"*.\" and a domain"));
        case Kind::SignedInUrl:
            // Reads the hosts from RETURN_TO_HOSTS as already stored, so a page on a host refused
            // there is refused here too. The default it falls back to is not tested.
            return textOr(s, text, returnToOf(read.RETURN_TO_HOSTS).usable(text),
                          "is neither a path of this host nor an https address on a host of RETURN_TO_HOSTS; using " +
                              fallbackOf(s));
        case Kind::CookieDomain: {
            // With a redirect host of auth.qel.edu, "QEL.edu" is kept as "qel.edu", while
            // "other.edu" becomes empty with a warning. An unset domain is empty without one.
            if (holdsRedirectHost(text, read.OAUTH_REDIRECT_URL)) return asFound(escape::lowered(text));
            if (text.empty()) return {};
            return asFound("", {warning(s.name, text,
                                        "is not a domain name that is or holds the host of OAUTH_REDIRECT_URL; the "
                                        "session cookie stays on that host")});
        }
        case Kind::Proxies:
            return asFound(text,
                           leftOut(s, text, http::parseAddressRanges(text).refused, "an address or a CIDR range"));
    }
    return asFound(text);
}

}  // namespace configs
