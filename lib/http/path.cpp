/*
 * Checks and rewrites URL paths byte by byte. isEscapeAt settles what a well-formed escape is for
 * the functions that decode or check, and isPathReserved, together with the unreserved bytes,
 * settles what escapePath leaves alone; needsEscaping must apply the same test. cleanPath works on
 * segments and decodes nothing, so an escaped dot or slash is an ordinary part of a name.
 */
#include "http/path.hpp"

#include <algorithm>

#include "escape/escape.hpp"

namespace http {

namespace {

// Reserved bytes that stand unescaped in a path.
bool isPathReserved(unsigned char c) {
    switch (c) {
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

// Both digits must lie inside s: for "%2F" at 0 the last index is 2, below the size 3, while "%2"
// fails. s[i] itself is not tested, so callers check for the "%" first.
bool isEscapeAt(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && escape::hexValue(s[i + 1]) >= 0 && escape::hexValue(s[i + 2]) >= 0;
}

void appendEscaped(std::string& out, unsigned char c) {
    out.push_back('%');
    escape::appendHex(out, c, escape::kHexUpper);
}

}  // namespace

std::string cleanPath(std::string_view p) {
    if (isCleanPath(p)) return std::string(p);
    // Lexical cleaning; a missing leading slash is the same as one, since
    // runs of slashes fold anyway.
    std::string out;
    out.reserve(p.size() + 1);
    std::size_t i = 0;
    // "/a/./b/../c/" builds "/a", skips ".", grows to "/a/b", drops back to "/a", then reaches
    // "/a/c", and the kept trailing slash makes it "/a/c/". An empty p skips the loop, and
    // out.empty() is tested first below so that p.back() is not called on it.
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t start = i;
        while (i < p.size() && p[i] != '/') ++i;
        std::string_view seg = p.substr(start, i - start);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Drops the last segment; above the root there is nothing to drop.
            out.resize(out.empty() ? 0 : out.rfind('/'));
            continue;
        }
        out.push_back('/');
        out.append(seg);
    }
    // The root alone, or a trailing slash kept.
    if (out.empty() || p.back() == '/') out.push_back('/');
    return out;
}

bool isCleanPath(std::string_view p) {
    if (!p.starts_with('/')) return false;
    // Every segment after the leading slash is a name: not empty (a repeated
    // slash), not "." and not "..". A trailing slash is the one place where
    // no segment follows a slash.
    for (std::size_t i = 1; i < p.size();) {
        // Without a further slash find gives npos, which min turns into the end of p, so the last
        // segment is checked too.
        std::size_t end = std::min(p.find('/', i), p.size());
        std::string_view seg = p.substr(i, end - i);
        if (seg.empty() || seg == "." || seg == "..") return false;
        i = end + 1;
    }
    return true;
}

std::optional<std::string> unescapePath(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (!isEscapeAt(s, i)) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, the slash. Decoded bytes are not scanned again, so "%2541"
        // becomes "%41".
        out.push_back(static_cast<char>(escape::hexValue(s[i + 1]) * 16 + escape::hexValue(s[i + 2])));
        i += 2;
    }
    return out;
}

std::string escapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (escape::isUnreserved(c) || isPathReserved(c))
            out.push_back(static_cast<char>(c));
        else
            appendEscaped(out, c);
    }
    return out;
}

bool needsEscaping(std::string_view path) {
    for (unsigned char c : path)
        if (!escape::isUnreserved(c) && !isPathReserved(c)) return true;
    return false;
}

bool unescapesTo(std::string_view s, std::string_view decoded) {
    std::size_t j = 0;
    // i walks the escaped text and j the decoded one; an escape moves i by three and j by one.
    for (std::size_t i = 0; i < s.size(); ++i, ++j) {
        char c = s[i];
        if (c == '%') {
            if (!isEscapeAt(s, i)) return false;
            c = static_cast<char>(escape::hexValue(s[i + 1]) * 16 + escape::hexValue(s[i + 2]));
            i += 2;
        }
        if (j == decoded.size() || decoded[j] != c) return false;
    }
    // Refuses a decoded text that goes on after s has ended, such as "/ab" for "/a".
    return j == decoded.size();
}

bool validEncodedPath(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Wider than isPathReserved: brackets, parentheses and a few others pass too, so
        // escapedPath can return them as the client wrote them.
        switch (c) {
            case '!':
            case '$':
            case '&':
            case '\'':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case ';':
            case '=':
            case ':':
            case '@':
            case '[':
            case ']':
            case '/':
                continue;
            case '%':
                if (!isEscapeAt(s, i)) return false;
                continue;
            default:
                if (!escape::isUnreserved(c)) return false;
        }
    }
    return true;
}

std::string locationSafe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        // Keeping well-formed escapes means a second pass changes nothing; "%zz" becomes "%25zz"
        // and a blank becomes "%20".
        bool keep = c == '%' ? isEscapeAt(s, i)
                             : (c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                                c != '`' && c != '{' && c != '|' && c != '}');
        if (keep)
            out.push_back(static_cast<char>(c));
        else
            appendEscaped(out, c);
    }
    return out;
}

}  // namespace http
