#include "json/syntax.hpp"

#include <vector>

#include "escape/escape.hpp"

namespace json::detail {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string showChar(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
        case '\'':
            return "'\\''";
        case '\\':
            return "'\\\\'";
        case '\n':
            return "'\\n'";
        case '\r':
            return "'\\r'";
        case '\t':
            return "'\\t'";
        default:
            if (c >= 0x20 && c < 0x7f) return std::string{'\'', ch, '\''};
            std::string out = "'\\x";
            escape::appendHex(out, c);
            return out + "'";
    }
}

enum class Expect { Value, Key, Colon, Next };
enum class Token { None, String, Number, Literal };

}  // namespace

// The parser does not say what it expected, only where it stopped. The text
// before that point is valid JSON, so a pass that merely follows the tokens
// (no checking) recovers the state the parser was in.
std::string syntaxError(std::string_view body, std::size_t offset, bool surrogate) {
    std::vector<char> open;  // '{' or '[' of each enclosing container
    Expect expect = Expect::Value;
    Token token = Token::None;
    bool key = false;           // the string being read is an object key
    bool backslash = false;     // just after a backslash in a string
    int hexLeft = 0;            // digits still due in a \u escape
    int escaped = 0;            // the code unit of the last \u escape
    std::size_t escapeEnd = 0;  // offset just past it
    char numberLast = 0;        // last character of the number so far
    bool exponent = false;      // the number has reached its exponent
    int literalLeft = 0;        // letters of true/false/null still due

    for (std::size_t i = 0; i < offset && i < body.size(); ++i) {
        const char c = body[i];
        if (token == Token::String) {
            if (hexLeft > 0) {
                escaped = escaped * 16 + escape::hexValue(c);
                if (--hexLeft == 0) escapeEnd = i + 1;
            } else if (backslash) {
                backslash = false;
                if (c == 'u') {
                    hexLeft = 4;
                    escaped = 0;
                }
            } else if (c == '\\') {
                backslash = true;
            } else if (c == '"') {
                token = Token::None;
                expect = key ? Expect::Colon : Expect::Next;
            }
            continue;
        }
        if (token == Token::Literal) {
            if (--literalLeft == 0) {
                token = Token::None;
                expect = Expect::Next;
            }
            continue;
        }
        if (token == Token::Number) {
            if (isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                exponent = exponent || c == 'e' || c == 'E';
                numberLast = c;
                continue;
            }
            token = Token::None;
            expect = Expect::Next;
        }
        switch (c) {
            case '{':
            case '[':
                open.push_back(c);
                expect = c == '{' ? Expect::Key : Expect::Value;
                break;
            case '}':
            case ']':
                open.pop_back();
                expect = Expect::Next;
                break;
            case ':':
                expect = Expect::Value;
                break;
            case ',':
                expect = open.back() == '{' ? Expect::Key : Expect::Value;
                break;
            case '"':
                token = Token::String;
                key = expect == Expect::Key;
                break;
            case 't':
            case 'f':
            case 'n':
                token = Token::Literal;
                literalLeft = c == 'f' ? 4 : 3;
                break;
            default:  // a number, or whitespace
                if (c == '-' || isDigit(c)) {
                    token = Token::Number;
                    numberLast = c;
                    exponent = false;
                }
                break;
        }
    }

    std::size_t at = offset;
    std::string context;
    if (token == Token::String) {
        const bool highSurrogate = escapeEnd == offset && escaped >= 0xd800 && escaped <= 0xdbff;
        if (surrogate || highSurrogate)
            context = "in string literal (unpaired UTF-16 surrogate escape)";
        else if (backslash)
            context = "in string escape code";
        else if (hexLeft > 0)
            context = "in \\u hexadecimal character escape";
        else
            context = "in string literal";
    } else if (token == Token::Number && !isDigit(numberLast)) {
        if (exponent)
            context = "in exponent of numeric literal";
        else if (numberLast == '.')
            context = "after decimal point in numeric literal";
        else
            context = "in numeric literal";
    } else {
        if (token == Token::Number) expect = Expect::Next;
        // The parser stops at the first letter of a literal it refuses; the
        // offending character is the first one that breaks the word.
        if (expect == Expect::Value && at < body.size()) {
            const std::string_view word = body[at] == 't'   ? "true"
                                          : body[at] == 'f' ? "false"
                                          : body[at] == 'n' ? "null"
                                                            : "";
            if (!word.empty()) {
                std::size_t k = 1;
                while (k < word.size() && at + k < body.size() && body[at + k] == word[k]) ++k;
                at += k;
                if (k < word.size())
                    context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
                else
                    expect = Expect::Next;
            }
        }
        if (context.empty()) {
            switch (expect) {
                case Expect::Value:
                    context = "looking for beginning of value";
                    break;
                case Expect::Key:
                    context = "looking for beginning of object key string";
                    break;
                case Expect::Colon:
                    context = "after object key";
                    break;
                case Expect::Next:
                    context = open.empty()         ? "after top-level value"
                              : open.back() == '{' ? "after object key:value pair"
                                                   : "after array element";
                    break;
            }
        }
    }
    if (at >= body.size()) return "unexpected end of JSON input";
    return "invalid character " + showChar(body[at]) + " " + context + " at offset " + std::to_string(at);
}

}  // namespace json::detail
