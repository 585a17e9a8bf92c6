#pragma once
// A live session as the service reads it back: the stored student it
// belongs to, and when it ends. Sessions are rows of the sessions table
// (db/schema.sql), which keeps only the SHA-256 of each token.

#include <array>
#include <string>

#include "record/record.hpp"

namespace models {

struct Session {
    std::string StudentID;  // the student's id
    std::string Name;
    std::string Email;    // the stored qel_email
    std::string Picture;  // the stored profile_pic
    record::Time ExpiresAt{};
    std::string Hash;  // of its token, in lower-case hexadecimal, where a lookup of many gives it
};

}  // namespace models

template <>
struct record::Describe<models::Session> {
    using S = models::Session;
    static constexpr std::string_view name = "Session";
    static constexpr std::string_view table = "sessions";
    // The columns of the session lookup, which joins the student's row.
    static constexpr std::array<Field<S>, 6> fields{{
        {"student_id", "student_id", &S::StudentID},
        {"name", "name", &S::Name},
        {"email", "email", &S::Email},
        {"picture", "picture", &S::Picture},
        {"expires_at", "expires_at", &S::ExpiresAt},
        {"token_hash", "token_hash", &S::Hash},
    }};
};
