/*
 * Looks up one name in a raw query string. The string is split at "&" and "=" first and decoded
 * after, so an escaped separator such as %26 stays part of its name or value.
 */
#include "http/form.hpp"

#include <algorithm>

#include "escape/escape.hpp"

namespace http {

std::expected<std::string, std::string> unescapeQuery(std::string_view s) {
    // Names and values seldom hold anything escaped (a state or a code
    // never does): those are copied at once.
    if (std::ranges::none_of(s, [](char c) { return c == '+' || c == '%'; })) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // The bound is checked before the digits are read: for "%4", i + 2 is 2 and the size
            // is 2, so it fails with "%4".
            if (i + 2 >= s.size() || escape::hexValue(s[i + 1]) < 0 || escape::hexValue(s[i + 2]) < 0)
                return std::unexpected(std::string(s.substr(i, 3)));
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            out.push_back(static_cast<char>(escape::hexValue(s[i + 1]) * 16 + escape::hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = unescapeQuery(pair.substr(0, eq));
        // The key is compared decoded, so "%61=1" answers to the name a.
        if (!key || *key != name) continue;
        // A pair without "=" has an empty value, which the caller can't tell from a missing name.
        auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!value) continue;
        return std::move(*value);
    }
    return {};
}

std::string FormValue(const Request& r, std::string_view name) {
    return queryValue(r.rawQuery, name);
}

}  // namespace http
