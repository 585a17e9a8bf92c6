#pragma once
// The student record: a row of the students table and the shape into which
// Google's user-info document is decoded.

#include <array>
#include <cstdint>
#include <string>

#include "record/record.hpp"

namespace models {

// The common head of every stored record.
struct BaseModel {
    std::uint64_t ID = 0;  // not stored: the student's own text ID is the key
    record::Time CreatedAt{};
    record::Time UpdatedAt{};
    record::NullTime DeletedAt{};  // soft-delete mark; indexed
};

struct Student : BaseModel {
    std::string ID;  // primary key, hides BaseModel::ID; never generated here
    std::string Name;
    std::string QELNetId;
    std::string QELEmail;  // unique; the lookup key
    std::string ProfilePic;
    bool VerifiedEmail = false;
};

}  // namespace models

template <>
struct record::Describe<models::Student> {
    using S = models::Student;
    static constexpr std::string_view name = "Student";
    static constexpr std::string_view table = "students";
    // Declaration order: it decides which member a key matched without
    // regard to letter case fills, and, after the primary key "id", the
    // order of the insert's columns.
    static constexpr std::array<Field<S>, 10> fields{{
        {"ID", "", static_cast<std::uint64_t S::*>(&models::BaseModel::ID)},
        {"CreatedAt", "created_at", static_cast<record::Time S::*>(&models::BaseModel::CreatedAt)},
        {"UpdatedAt", "updated_at", static_cast<record::Time S::*>(&models::BaseModel::UpdatedAt)},
        {"DeletedAt", "deleted_at", static_cast<record::NullTime S::*>(&models::BaseModel::DeletedAt)},
        {"id", "id", &S::ID},
        {"name", "name", &S::Name},
        {"qel_net_id", "qel_net_id", &S::QELNetId},
        {"qel_email", "qel_email", &S::QELEmail},
        {"profile_pic", "profile_pic", &S::ProfilePic},
        {"verified_email", "verified_email", &S::VerifiedEmail},
    }};
};
