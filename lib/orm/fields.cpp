#include "orm/fields.hpp"

#include <charconv>
#include <chrono>

namespace orm {

using detail::Kind;

namespace {

// Reads exactly n digits.
bool digits(std::string_view& s, std::size_t n, int& out) {
    if (s.size() < n) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, out);
    if (ec != std::errc() || end != s.data() + n) return false;
    s.remove_prefix(n);
    return true;
}

bool literal(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

std::optional<record::Time> parseTimestamp(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    if (!digits(s, 4, y) || !literal(s, '-') || !digits(s, 2, mo) || !literal(s, '-') || !digits(s, 2, d) ||
        !literal(s, ' ') || !digits(s, 2, h) || !literal(s, ':') || !digits(s, 2, mi) || !literal(s, ':') ||
        !digits(s, 2, sec)) {
        return std::nullopt;
    }
    year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    nanoseconds fraction{0};
    if (literal(s, '.')) {
        long long scale = 100'000'000;
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
            fraction += nanoseconds((s[n] - '0') * scale);
            scale /= 10;
            ++n;
        }
        if (n == 0) return std::nullopt;
        s.remove_prefix(n);
    }
    seconds offset{0};
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        int oh = 0, om = 0, os = 0;
        if (!digits(s, 2, oh)) return std::nullopt;
        if (literal(s, ':') && !digits(s, 2, om)) return std::nullopt;
        if (literal(s, ':') && !digits(s, 2, os)) return std::nullopt;
        offset = sign * (hours(oh) + minutes(om) + seconds(os));
    }
    if (!s.empty()) return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(sec) + duration_cast<microseconds>(fraction) - offset;
}

Value valueOf(const detail::Slot& slot) {
    switch (slot.kind) {
        case Kind::Text:
            return *static_cast<const std::string*>(slot.ptr);
        case Kind::Bool:
            return *static_cast<const bool*>(slot.ptr);
        case Kind::Uint64:
            return *static_cast<const std::uint64_t*>(slot.ptr);
        case Kind::Time:
            return *static_cast<const record::Time*>(slot.ptr);
        case Kind::NullTime:
            return toValue(*static_cast<const record::NullTime*>(slot.ptr));
    }
    return nullptr;
}

Result assign(const detail::Slot& slot, const char* text, std::size_t length) {
    if (text == nullptr) {
        if (slot.kind == Kind::NullTime) *static_cast<record::NullTime*>(slot.ptr) = {};
        return {};
    }
    std::string_view s(text, length);
    auto bad = [&](std::string_view type) {
        return std::unexpected(
            Error{"cannot read column \"" + std::string(slot.column) + "\" as " + std::string(type)});
    };
    switch (slot.kind) {
        case Kind::Text:
            *static_cast<std::string*>(slot.ptr) = s;
            return {};
        case Kind::Bool:
            if (s != "t" && s != "f") return bad("a boolean");
            *static_cast<bool*>(slot.ptr) = s == "t";
            return {};
        case Kind::Uint64: {
            std::uint64_t v = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec != std::errc() || end != s.data() + s.size()) return bad("an unsigned integer");
            *static_cast<std::uint64_t*>(slot.ptr) = v;
            return {};
        }
        case Kind::Time: {
            auto t = parseTimestamp(s);
            if (!t) return bad("a time");
            *static_cast<record::Time*>(slot.ptr) = *t;
            return {};
        }
        case Kind::NullTime: {
            auto t = parseTimestamp(s);
            if (!t) return bad("a time");
            *static_cast<record::NullTime*>(slot.ptr) = {*t, true};
            return {};
        }
    }
    return {};
}

}  // namespace orm
