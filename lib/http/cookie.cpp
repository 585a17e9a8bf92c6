/*
 * Splits Cookie header values into names and values in one walk that hands them to a callback; the
 * callback's result tells the walk to go on or stop. The lookups differ only in what they collect
 * and when they stop. Nothing is copied: the results are views into the caller's header text,
 * which must outlive them.
 */
#include "http/cookie.hpp"

namespace http {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Calls f with the name and value of each cookie, in order, until f gives
// true.
template <class F>
void eachCookie(std::span<const std::string_view> headers, F f) {
    for (std::string_view header : headers) {
        while (!header.empty()) {
            const auto semi = header.find(';');
            const std::string_view pair = trim(header.substr(0, semi));
            // Steps past the pair before the continue below, so a skipped pair can't stall the
            // loop. After the last pair the empty view ends it.
            header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view value = trim(pair.substr(eq + 1));
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (f(trim(pair.substr(0, eq)), value)) return;
        }
    }
}

// Calls f with each value of name, in order, until f gives true.
template <class F>
void eachValue(std::span<const std::string_view> headers, std::string_view name, F f) {
    // Names compare exactly, letter case included; f runs only on a match, so other cookies never
    // end the walk.
    eachCookie(headers, [&](std::string_view n, std::string_view value) { return n == name && f(value); });
}

}  // namespace

std::vector<std::string_view> cookieValues(std::span<const std::string_view> headers, std::string_view name) {
    std::vector<std::string_view> out;
    eachValue(headers, name, [&](std::string_view v) {
        out.push_back(v);
        return false;
    });
    return out;
}

std::vector<std::string_view> cookieNames(std::span<const std::string_view> headers, std::string_view prefix) {
    std::vector<std::string_view> out;
    eachCookie(headers, [&](std::string_view name, std::string_view) {
        if (name.starts_with(prefix)) out.push_back(name);
        return false;
    });
    return out;
}

std::optional<std::string_view> cookieValue(std::span<const std::string_view> headers, std::string_view name) {
    std::optional<std::string_view> out;
    eachValue(headers, name, [&](std::string_view v) {
        out = v;
        return true;
    });
    return out;
}

}  // namespace http
