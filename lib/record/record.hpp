#pragma once
// A record's fields described once, for every layer that reads or fills
// records by name: the database layer by column, the JSON decoder by key.
//
// A record type T opts in by specialising record::Describe<T> with
//   static constexpr std::string_view table;  // its table
//   static constexpr std::array fields;       // record::Field<T> in declaration order
// and, when it is decoded from JSON,
//   static constexpr std::string_view name;   // the record's name, as in error texts

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace record {

// Microseconds, as PostgreSQL keeps them, over any year from 0001 to 9999
// and far beyond (the clock's own nanoseconds reach only 1677 to 2262).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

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
