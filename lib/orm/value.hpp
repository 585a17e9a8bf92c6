/*
 * Turns a caller's argument into one variant of six types, choosing the alternative at compile
 * time from the argument's type, so that code writing values out has only those six to handle.
 */
#pragma once
// A statement's parameters as the caller gives them.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "record/record.hpp"

namespace orm {

// A statement parameter; nullptr is SQL NULL.
using Value = std::variant<std::nullptr_t, std::string, bool, std::int64_t, std::uint64_t, record::Time>;

template <class A>
Value toValue(A&& arg) {
    using D = std::remove_cvref_t<A>;
    if constexpr (std::same_as<D, Value>) {
        return std::forward<A>(arg);
    } else if constexpr (std::same_as<D, bool> || std::same_as<D, record::Time> || std::same_as<D, std::nullptr_t>) {
        // bool is caught here because std::unsigned_integral holds for it too and would turn true
        // into the number 1.
        return Value{arg};
    } else if constexpr (std::same_as<D, record::NullTime>) {
        return arg.valid ? Value{arg.time} : Value{nullptr};
    } else if constexpr (std::signed_integral<D>) {
        return Value{static_cast<std::int64_t>(arg)};
    } else if constexpr (std::unsigned_integral<D>) {
        return Value{static_cast<std::uint64_t>(arg)};
    } else {
        return Value{std::string(std::forward<A>(arg))};
    }
}

}  // namespace orm
