#pragma once
// A record's fields described once, for every layer that reads or fills
// records by name: the database layer by column, the JSON decoder by key.
//
// A record type T opts in by specialising record::Describe<T> with
//   static constexpr std::string_view name;   // the record's name, as in error texts
//   static constexpr std::string_view table;  // its table
//   static constexpr std::array fields;       // record::Field<T> in declaration order

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace record {

using Time = std::chrono::system_clock::time_point;

// A timestamp that may be absent (SQL NULL, JSON null).
struct NullTime {
    Time time{};
    bool valid = false;
    friend bool operator==(const NullTime&, const NullTime&) = default;
};

template <class T>
using Member = std::variant<std::string T::*, bool T::*, std::uint64_t T::*, Time T::*, NullTime T::*>;

template <class T>
struct Field {
    std::string_view json;    // key in the JSON form
    std::string_view column;  // column in the table; empty when the field is not stored
    Member<T> member;
};

template <class T>
struct Describe;  // specialised next to each record type

}  // namespace record
