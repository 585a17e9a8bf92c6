#include "orm/dsn.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <memory>

namespace orm {

namespace {

constexpr std::string_view kHidden = "xxxxx";

bool isUri(std::string_view dsn) {
    return dsn.starts_with("postgresql://") || dsn.starts_with("postgres://");
}

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Follows libpq's keyword/value grammar far enough to find each value; a
// word without "=" is copied and the scan goes on after it, so a password
// after a malformed part stays hidden too.
std::string redactKeywordValue(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && isSpace(s[i])) ++i;
        std::size_t kw = i;
        while (i < s.size() && !isSpace(s[i]) && s[i] != '=') ++i;
        std::string_view keyword = s.substr(kw, i - kw);
        std::size_t afterKeyword = i;
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i >= s.size() || s[i] != '=') {
            out.append(s.substr(start, afterKeyword - start));
            i = afterKeyword;
            continue;
        }
        ++i;
        while (i < s.size() && isSpace(s[i])) ++i;
        out.append(s.substr(start, i - start));
        std::size_t value = i;
        if (i < s.size() && s[i] == '\'') {
            for (++i; i < s.size() && s[i] != '\''; ++i) {
                if (s[i] == '\\') ++i;
            }
            if (i < s.size()) ++i;
        } else {
            for (; i < s.size() && !isSpace(s[i]); ++i) {
                if (s[i] == '\\') ++i;
            }
        }
        i = std::min(i, s.size());
        if (keyword == "password")
            out.append(kHidden);
        else
            out.append(s.substr(value, i - value));
    }
    return out;
}

// postgresql://user:password@host/db?password=...
std::string redactUri(std::string_view s) {
    std::size_t scheme = s.find("://") + 3;
    std::size_t authorityEnd = s.find_first_of("/?", scheme);
    if (authorityEnd == std::string_view::npos) authorityEnd = s.size();
    std::string out(s.substr(0, scheme));
    std::string_view authority = s.substr(scheme, authorityEnd - scheme);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) {
            out.append(userinfo.substr(0, colon + 1)).append(kHidden).append(authority.substr(at));
        } else {
            out.append(authority);
        }
    } else {
        out.append(authority);
    }
    std::string_view rest = s.substr(authorityEnd);
    std::size_t q = rest.find('?');
    if (q == std::string_view::npos) return out.append(rest);
    out.append(rest.substr(0, q + 1));
    std::string_view query = rest.substr(q + 1);
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.starts_with("password="))
            out.append("password=").append(kHidden);
        else
            out.append(pair);
        if (amp == std::string_view::npos) break;
        out += '&';
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string Settings::get(std::string_view keyword) const {
    for (const auto& [k, v] : options) {
        if (k == keyword) return v;
    }
    return {};
}

std::string redactDsn(std::string_view dsn) {
    return isUri(dsn) ? redactUri(dsn) : redactKeywordValue(dsn);
}

std::expected<Settings, Error> parseDsn(std::string_view dsn) {
    std::string text(dsn);
    char* message = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(PQconninfoParse(text.c_str(), &message),
                                                                        &PQconninfoFree);
    if (!parsed) {
        std::string detail = message != nullptr ? trimmed(message) : "out of memory";
        PQfreemem(message);
        std::string reason = isUri(dsn) ? "failed to parse as URL" : "failed to parse as keyword/value";
        return std::unexpected(Error{"cannot parse `" + redactDsn(dsn) + "`: " + reason + " (" + detail + ")"});
    }
    Settings settings;
    for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
        if (o->val != nullptr) settings.options.emplace_back(o->keyword, o->val);
    }
    return settings;
}

}  // namespace orm
