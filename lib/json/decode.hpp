#pragma once
// Filling a record from one JSON object by key.
//
// Keys find their member exactly first, then without regard to ASCII
// letter case, where the first member in declaration order wins. Keys are
// applied in document order, so a later duplicate overwrites an earlier
// one; unknown keys are ignored; null leaves a member as it is (a NullTime
// becomes null). A value of the wrong kind does not stop decoding, but the
// first such mismatch is the result. A date that is not an RFC 3339 text
// stops decoding at once. A body that is not one JSON document changes
// nothing and gives the syntax error.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "record/record.hpp"

namespace json {

// A JSON number kept as its literal text, for callers that read the number
// themselves. It also takes a string that holds a valid number literal.
struct Number {
    std::string literal;
};

using Target = std::variant<std::string*, bool*, std::uint64_t*, record::Time*, record::NullTime*, Number*>;

// One key and where its value goes.
struct Slot {
    std::string_view key;
    Target target;
    // A value of another kind is passed over as if the key matched
    // nothing, instead of being the decode's mismatch.
    bool skipOtherKinds = false;
};

// The type-erased decoder; record names the record in error texts.
std::expected<void, std::string> decodeObject(std::string_view body, std::string_view record,
                                              std::span<const Slot> slots);

// Decodes into a described record. extra adds keys the record does not own
// (read by the same rules, after the record's members).
template <class T>
std::expected<void, std::string> Decode(std::string_view body, T& out, std::span<const Slot> extra = {}) {
    using D = record::Describe<T>;
    std::vector<Slot> slots;
    slots.reserve(D::fields.size() + extra.size());
    for (const auto& f : D::fields)
        slots.push_back({f.json, std::visit([&](auto member) -> Target { return &(out.*member); }, f.member)});
    slots.insert(slots.end(), extra.begin(), extra.end());
    return decodeObject(body, D::name, slots);
}

}  // namespace json
