/*
 * Decodes in two passes. Boost.JSON's event parser first runs over the whole body and calls
 * Collector, which keeps the top-level members that match a slot as entries. decodeObject then
 * hands each entry to store, which writes through the slot's pointer into the caller's record.
 * Syntax errors therefore surface before anything is written, while a wrong kind or a bad date is
 * found in the second pass, when earlier members may already be stored.
 */
#include "json/decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>

#include "escape/escape.hpp"
#include "json/rfc3339.hpp"
#include "json/syntax.hpp"

namespace json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Deep enough for any document a peer has reason to send; the parser
// recurses once per level.
constexpr std::size_t kMaxDepth = 10000;

// The parser's three number events all become Number; how the literal is read depends on the
// target in store.
enum class Kind { Null, Bool, Number, String, Object, Array };

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Object:
            return "object";
        case Kind::Array:
            return "array";
    }
    // Reached only for a value outside the enum; the switch covers every enumerator.
    return {};
}

// kind tells which field counts: boolean for Bool, text for String and Number. The other kinds
// carry no contents, so an object or array is known only by its kind.
struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's contents or a number's literal
};

// A top-level member whose key names a slot.
struct Entry {
    // An index into the slots given to decodeObject, which uses it to find the target again.
    std::size_t slot;
    Value value;
};

// Two passes let an exact match in a later slot beat a looser one in an earlier slot: with slots
// "ID" and "id", the key "id" finds the second and "Id" the first.
std::optional<std::size_t> findSlot(std::span<const Slot> slots, std::string_view key) {
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].key == key) return i;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (escape::equalFold(slots[i].key, key)) return i;
    return std::nullopt;
}

// Gathers the top-level members in document order; deeper levels are only
// checked by the parser. Nothing is stored into the record here, so a body
// that turns out not to be JSON changes nothing.
// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    if (c < 0x80) return 1;
    // The lead byte gives the length. 0x80 to 0xc1 and 0xf5 upwards can't start a sequence and
    // give 0, as does a sequence cut off by the end of the text.
    std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The second byte's range rules out overlong forms, surrogates and
    // code points past U+10FFFF.
    unsigned char lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    // For example ed a0 80, the surrogate U+D800, fails here because a0 is above 9f.
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    // Past the second byte the full continuation range is allowed.
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
    return n;
}

// A text from outside that is not UTF-8 is kept, each bad byte read as
// U+FFFD, so that what is stored and answered is always valid text.
void replaceInvalidUtf8(std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    // Pure ASCII, the common case, returns without a copy.
    if (i == text.size()) return;
    std::string out = text.substr(0, i);
    while (i < text.size()) {
        if (std::size_t n = utf8Length(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only one byte is skipped, so reading resumes at the next one: 61 e2 82 7a becomes
            // "a", two U+FFFD and "z", and the "z" is not swallowed by the broken sequence.
            out.append("\xef\xbf\xbd");
            ++i;
        }
    }
    text = std::move(out);
}

// The parser's event handler. depth counts the open containers, so the record's own members are
// read at depth 1. A callback that returns true lets parsing go on, and all of them do; what
// doesn't fit the record is judged later, in store.
struct Collector {
    // -1 converts to the largest size_t, so these limits never stop a body; only the nesting depth
    // is bounded.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    explicit Collector(std::span<const Slot> s) : slots(s) {}

    // A view of the caller's slots, which must outlive the parse.
    std::span<const Slot> slots;
    std::vector<Entry> entries;
    std::optional<Kind> top;  // kind of the document's value
    std::size_t depth = 0;
    std::optional<std::size_t> slot;  // slot of the member being read
    // Pieces of the current top-level key, joined until on_key looks it up.
    std::string key;
    std::string text;

    // Elements of a top-level array are at depth 1 too, but no key precedes them, so slot stays
    // empty and they are not kept.
    bool capturing() const { return depth == 1 && slot; }

    // Runs once per value, and for a container when it opens, before depth rises. In {"a":{"b":1}}
    // the inner object is recorded for "a" at depth 1, while 1 arrives at depth 2 and is dropped.
    void value(Kind kind, bool boolean = false) {
        if (depth == 0) {
            top = kind;
        } else if (capturing()) {
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): capturing() checks slot
            entries.push_back({*slot, {kind, boolean, std::move(text)}});
        }
        // The member is finished. text may have been moved from, and clearing gives it a known
        // state for the next one.
        if (depth == 1) {
            slot.reset();
            text.clear();
        }
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // The order matters: value must see the depth the container stands in, not the depth of its
    // contents.
    bool open(Kind kind) {
        value(kind);
        ++depth;
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    bool on_object_begin(error_code&) { return open(Kind::Object); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_array_begin(error_code&) { return open(Kind::Array); }
    bool on_array_end(std::size_t, error_code&) { return close(); }

    // The parser may deliver a key in several pieces; on_key brings the last one.
    bool on_key_part(string_view s, std::size_t, error_code&) {
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        if (depth == 1) {
            key.append(s.data(), s.size());
            // An unknown key leaves slot empty, and its value is then passed over.
            slot = findSlot(slots, key);
            key.clear();
        }
        return true;
    }

    bool part(string_view s) {
        if (capturing()) text.append(s.data(), s.size());
        return true;
    }
    // Repair waits for the last piece because a multibyte character may be split between two
    // pieces and would look broken in each.
    bool last(string_view s, Kind kind) {
        part(s);
        if (kind == Kind::String && capturing()) replaceInvalidUtf8(text);
        value(kind);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) { return part(s); }
    bool on_string(string_view s, std::size_t, error_code&) { return last(s, Kind::String); }
    bool on_number_part(string_view s, error_code&) { return part(s); }
    // The converted number is ignored in favour of its literal, so a Number target loses no digits
    // and store can check the range for itself.
    bool on_int64(std::int64_t, string_view s, error_code&) { return last(s, Kind::Number); }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return last(s, Kind::Number); }
    bool on_double(double, string_view s, error_code&) { return last(s, Kind::Number); }
    bool on_bool(bool b, error_code&) {
        value(Kind::Bool, b);
        return true;
    }
    bool on_null(error_code&) { return last({}, Kind::Null); }
    // The parser's interface requires the comment callbacks, though comments stay refused under
    // the default options.
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Follows the JSON number grammar: "-0.5e+3" passes, while "01", "+1", ".5" and "1." fail.
bool isNumberLiteral(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i > from;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0')
        ++i;
    else if (!digits())
        return false;
    // Steps over the point first, then requires at least one digit after it.
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// The whole literal must be a plain unsigned integer, so "-1", "1.0" and "1e3" give nothing, and
// neither does 18446744073709551616, one past the largest value.
std::optional<std::uint64_t> parseUnsigned(std::string_view literal) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    if (ec != std::errc{} || end != literal.data() + literal.size()) return std::nullopt;
    return n;
}

// Stores one member. A wrong kind is noted in mismatch (the first one
// counts) and decoding goes on; a bad date is returned and ends decoding.
std::expected<void, std::string> store(const Slot& slot, Value& v, std::string_view record,
                                       std::optional<std::string>& mismatch) {
    // The target keeps its old value when this is called.
    auto wrong = [&](std::string_view got, std::string_view type) {
        if (!mismatch && !slot.skipOtherKinds)
            mismatch = "json: cannot decode " + std::string(got) + " into field " + std::string(record) + "." +
                       std::string(slot.key) + " of type " + std::string(type);
    };
    auto time = [&]() -> std::expected<record::Time, std::string> {
        if (v.kind == Kind::String) return parseRFC3339(v.text);
        return std::unexpected("json: cannot decode " + std::string(kindName(v.kind)) + " into field " +
                               std::string(record) + "." + std::string(slot.key) +
                               ": want an RFC 3339 date and time string or null");
    };
    const bool null = v.kind == Kind::Null;
    // The pointer type held by the slot selects the branch at compile time; each branch writes
    // straight into the caller's object.
    return std::visit(
        [&](auto* target) -> std::expected<void, std::string> {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (v.kind == Kind::String)
                    *target = std::move(v.text);
                else if (!null)
                    wrong(kindName(v.kind), "string");
            } else if constexpr (std::is_same_v<T, bool>) {
                if (v.kind == Kind::Bool)
                    *target = v.boolean;
                else if (!null)
                    wrong(kindName(v.kind), "bool");
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (v.kind != Kind::Number) {
                    if (!null) wrong(kindName(v.kind), "uint64");
                } else if (auto n = parseUnsigned(v.text)) {
                    *target = *n;
                } else {
                    // The literal goes into the message, as in "number -1", because the kind was
                    // right and only the value doesn't fit.
                    wrong("number " + v.text, "uint64");
                }
            } else if constexpr (std::is_same_v<T, Number>) {
                // A number 12 and a string "12" both end as the literal 12; the string "abc" is a
                // mismatch.
                if (v.kind == Kind::Number || (v.kind == Kind::String && isNumberLiteral(v.text)))
                    target->literal = std::move(v.text);
                else if (!null)
                    wrong(kindName(v.kind), "number");
            } else if constexpr (std::is_same_v<T, record::Time>) {
                if (null) return {};
                auto t = time();
                if (!t) return std::unexpected(std::move(t.error()));
                *target = *t;
            } else {
                // A type added to Target fails to compile here until it has a branch of its own.
                static_assert(std::is_same_v<T, record::NullTime>);
                if (null) {
                    *target = {};
                    return {};
                }
                auto t = time();
                if (!t) return std::unexpected(std::move(t.error()));
                *target = {*t, true};
            }
            return {};
        },
        slot.target);
}

}  // namespace

std::expected<void, std::string> decodeObject(std::string_view body, std::string_view record,
                                              std::span<const Slot> slots) {
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    // Bad bytes pass the parser because Collector replaces them in the strings it keeps.
    options.allow_invalid_utf8 = true;
    // The arguments after options construct the Collector inside the parser.
    boost::json::basic_parser<Collector> parser(options, slots);
    error_code ec;
    // false means no more input follows, so a truncated body is reported as incomplete.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec == boost::json::error::incomplete) return std::unexpected("unexpected end of JSON input");
    if (ec == boost::json::error::too_deep)
        return std::unexpected("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
                               std::to_string(used));
    const bool surrogate =
        ec == boost::json::error::illegal_leading_surrogate || ec == boost::json::error::illegal_trailing_surrogate;
    // The parser can stop without an error after a complete document; for "{} x" used falls short
    // of the size, and the rest counts as a syntax error.
    if (ec || used < body.size()) return std::unexpected(detail::syntaxError(body, used, surrogate));

    Collector& got = parser.handler();
    if (got.top != Kind::Object) {
        // A body of null succeeds and leaves the record as it is.
        if (got.top == Kind::Null) return {};
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a document parsed whole has a value
        return std::unexpected("json: cannot decode " + std::string(kindName(*got.top)) + " into " +
                               std::string(record));
    }
    std::optional<std::string> mismatch;
    // A bad date returns at once, even ahead of a mismatch noted earlier; the mismatch is reported
    // only after all entries have been stored.
    for (Entry& e : got.entries)
        if (auto r = store(slots[e.slot], e.value, record, mismatch); !r) return r;
    if (mismatch) return std::unexpected(std::move(*mismatch));
    return {};
}

}  // namespace json
