#pragma once
// A record's table metadata as the database layer works on it: its fields
// seen without its type, so the work on them lives in one compiled place.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "record/record.hpp"

namespace orm::detail {

enum class Kind : unsigned char { Text, Bool, Uint64, Time, NullTime };

struct Slot {
    std::string_view column;  // empty: not stored
    Kind kind;
    void* ptr;
};

struct Model {
    std::string_view table;
    std::span<const Slot> slots;
};

template <class T, class M>
Slot slotOf(std::string_view column, T& rec, M T::*member) {
    M& field = rec.*member;
    if constexpr (std::same_as<M, std::string>)
        return {column, Kind::Text, &field};
    else if constexpr (std::same_as<M, bool>)
        return {column, Kind::Bool, &field};
    else if constexpr (std::same_as<M, std::uint64_t>)
        return {column, Kind::Uint64, &field};
    else if constexpr (std::same_as<M, record::Time>)
        return {column, Kind::Time, &field};
    else
        return {column, Kind::NullTime, &field};
}

template <class T>
auto bind(T& rec) {
    constexpr auto& fields = record::Describe<T>::fields;
    std::array<Slot, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> slots{};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i] = std::visit([&](auto member) { return slotOf(fields[i].column, rec, member); }, fields[i].member);
    }
    return slots;
}

}  // namespace orm::detail
