#pragma once
// Moving values between a record's fields and the server's text form.

#include <optional>
#include <string_view>

#include "orm/error.hpp"
#include "orm/model.hpp"
#include "orm/value.hpp"

namespace orm {

Value valueOf(const detail::Slot& slot);

// Stores a column's text (nullptr for NULL) in the field. NULL leaves a
// field that cannot hold it as it was.
Result assign(const detail::Slot& slot, const char* text, std::size_t length);

// The server's ISO form: "2024-01-02 15:04:05.123456+01", with the
// fraction and the offset optional (none is UTC).
std::optional<record::Time> parseTimestamp(std::string_view text);

}  // namespace orm
