#pragma once
// Errors of the database layer, as values.

#include <expected>
#include <string>

namespace orm {

// text is what reaches logs and clients. A distinguished error carries an
// identity and is recognised by it, never by its text:
//     if (result.error().is(orm::ErrRecordNotFound)) ...
struct Error {
    std::string text;
    const void* identity = nullptr;  // set only on distinguished errors

    bool is(const Error& target) const { return target.identity != nullptr && identity == target.identity; }
};

namespace detail {
inline constexpr char kRecordNotFoundIdentity = 0;
inline constexpr char kNotRunIdentity = 0;
}  // namespace detail

// First found no row.
inline const Error ErrRecordNotFound{"record not found", &detail::kRecordNotFoundIdentity};
// A statement of a pipeline that the server skipped, since one before it
// failed.
inline const Error ErrNotRun{"not run: an earlier statement of its pipeline failed", &detail::kNotRunIdentity};

using Result = std::expected<void, Error>;

// Two errors of one operation, in the order they arose. The first one's
// identity is kept.
inline Error join(Error first, const Error& second) {
    first.text.append("; ").append(second.text);
    return first;
}

}  // namespace orm
