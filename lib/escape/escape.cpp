/*
 * Turns bytes into text that can be shown or carried in ASCII alphabets, and reads base64url back.
 * Each function makes one pass over its input and builds a new string, with no state shared
 * between calls. quote is the one that checks UTF-8: it asks multiByteLength at each byte from
 * 0x80 up and escapes what is not well formed, while controls and jsonContents look at single
 * bytes and let those through. Bytes are taken as unsigned char before they are compared or
 * shifted, because a plain char may be negative.
 */
#include "escape/escape.hpp"

namespace escape {

namespace {

// The controls with an escape of their own, and its letter.
constexpr std::string_view kShortEscaped = "\a\b\f\n\r\t\v";
// Paired with kShortEscaped by position, so both must keep the same order: the line feed is at
// index 3 there, and index 3 here is 'n'.
constexpr std::string_view kShortLetters = "abfnrtv";

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// \xNN
void appendByteEscape(std::string& out, unsigned char c) {
    out.append("\\x");
    appendHex(out, c);
}

// The length of the well-formed UTF-8 sequence of two or more bytes at
// s[i], or 0. The second byte's range rules out overlong forms, surrogates
// and code points past U+10FFFF.
std::size_t multiByteLength(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    // C0 and C1 could only begin overlong forms, and F5 and up only code points past the last one,
    // so they get 0 like a stray continuation byte.
    const std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // ED A0 80 would be the surrogate U+D800; after ED the second byte may reach only 9F, so it is
    // refused.
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Must come before the general control test below, which would write a line feed as \x0a
        // instead of \n.
        if (auto k = kShortEscaped.find(static_cast<char>(c)); k != std::string_view::npos) {
            out.push_back('\\');
            out.push_back(kShortLetters[k]);
            continue;
        }
        if (c < 0x80) {
            if (isControl(c))
                appendByteEscape(out, c);
            else
                out.push_back(static_cast<char>(c));
            continue;
        }
        // On 0 only this one byte is escaped and the next is judged afresh, so E2 82 followed by
        // "A" becomes \xe2\x82A and the letter survives.
        const std::size_t n = multiByteLength(s, i);
        if (n == 0) {
            appendByteEscape(out, c);
        } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            const auto code = static_cast<unsigned char>(s[i + 1]);  // U+0080 to U+009F
            out.append("\\u00");
            appendHex(out, code);
            ++i;
        } else {
            out.append(s.substr(i, n));
            // The loop's own ++i steps over the last byte of the sequence.
            i += n - 1;
        }
    }
    out.push_back('"');
    return out;
}

std::string controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (isControl(c))
            appendByteEscape(out, c);
        else
            out.push_back(ch);
    }
    return out;
}

std::string jsonContents(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // DEL is escaped too, though JSON would allow it raw. Bytes from 0x80 up pass
                // unchecked, so the result is valid UTF-8 only if text was.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u00";
                    appendHex(out, c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string jsonQuote(std::string_view text) {
    return '"' + jsonContents(text) + '"';
}

// digits is indexed by half-bytes, so it must hold 16 characters.
std::string hex(std::span<const unsigned char> bytes, std::string_view digits) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (unsigned char b : bytes) appendHex(out, b, digits);
    return out;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

namespace {

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string base64URL(std::string_view bytes) {
    std::string out;
    // Four characters for three bytes, rounded up: 1 byte gives 2, 2 give 3, 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += {kBase64URL[v >> 18], kBase64URL[(v >> 12) & 63], kBase64URL[(v >> 6) & 63], kBase64URL[v & 63]};
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // The missing bytes count as zero bits. The single byte "f" (0x66) makes v 0x660000, whose
        // top two groups are 25 and 32: "Zg".
        const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kBase64URL[v >> 18];
        out += kBase64URL[(v >> 12) & 63];
        if (rest == 2) out += kBase64URL[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> decodeBase64URL(std::string_view text) {
    // One character left after whole groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        unsigned v;
        if (c >= 'A' && c <= 'Z')
            v = static_cast<unsigned>(c - 'A');
        else if (c >= 'a' && c <= 'z')
            v = static_cast<unsigned>(c - 'a') + 26;
        else if (c >= '0' && c <= '9')
            v = static_cast<unsigned>(c - '0') + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // At most 6 bits wait here before a character adds its own 6, so the mask drops only bits
        // already written out and keeps acc from growing. "Zg" yields 0x66 and leaves four zero
        // bits; "Zh" leaves 0001 and is refused below.
        acc = (acc << 6 | v) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The bits left over must be zero, so that each text has one decoding.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace escape
