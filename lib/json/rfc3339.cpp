/*
 * Reads an RFC 3339 date and time into a record::Time in UTC. The fixed 19-character part is read
 * by position, then an optional fraction, then the zone, which must use up the rest of the text.
 * Form is checked before ranges, so a badly formed text gets the general message and a well-formed
 * one learns which field is out of range.
 */
#include "json/rfc3339.hpp"

#include <chrono>

#include "escape/escape.hpp"

namespace json {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads n digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isDigit(text[i])) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::expected<record::Time, std::string> parseRFC3339(std::string_view text) {
    using namespace std::chrono;
    auto fail = [&](std::string_view why) {
        return std::unexpected("parsing time " + escape::quote(text) + " as RFC 3339: " + std::string(why));
    };
    constexpr std::string_view kForm = "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm";

    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // 20 is the shortest valid length, 19 characters and a Z; testing it first keeps the fixed
    // positions within the text.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return fail(kForm);

    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < text.size() && text[i] == '.') {
        const std::size_t first = ++i;
        // Digits past the ninth are read but dropped, so the fraction is cut and not rounded.
        for (; i < text.size() && isDigit(text[i]); ++i)
            if (i - first < 9) nanos = nanos * 10 + (text[i] - '0');
        if (i == first) return fail(kForm);
        // Scales to nanoseconds: ".5" becomes 500000000.
        for (std::size_t n = i - first; n < 9; ++n) nanos *= 10;
    }

    int offsetMinutes = 0;  // east of UTC
    const std::string_view zone = text.substr(i);
    if (zone != "Z" && zone != "z") {
        int oh = 0, om = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
            !digits(zone, 4, 2, om))
            return fail(kForm);
        if (oh > 23 || om > 59) return fail("time zone offset out of range");
        // +02:00 gives 120, which the result subtracts, so 12:00 becomes 10:00 UTC.
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    }

    if (mo < 1 || mo > 12) return fail("month out of range");
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Knows month lengths and leap years, so February 30 and day 0 fail.
    if (!date.ok()) return fail("day out of range");
    if (h > 23) return fail("hour out of range");
    if (mi > 59) return fail("minute out of range");
    // A leap second, written as 60, is refused.
    if (s > 59) return fail("second out of range");

    // Four digits of year and any offset stay far within what Time holds.
    return sys_days{date} + hours{h} + minutes{mi - offsetMinutes} + seconds{s} +
           duration_cast<record::Time::duration>(nanoseconds{nanos});
}

}  // namespace json
