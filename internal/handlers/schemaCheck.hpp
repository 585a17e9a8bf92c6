#pragma once
// Whether the database holds every table and column the service's
// statements use, so that a database set up without them is named at
// start-up rather than found by the first student back from Google.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "net/task.hpp"
#include "orm/db.hpp"

namespace handlers {

// One line for each table or column the service uses that present (the
// "table.column" pairs the database has, separated by commas) lacks,
// saying what to apply; none when it lacks nothing.
std::vector<std::string> schemaWarnings(std::string_view present);

// The warnings for the database's schema as the service's role sees it.
net::Task<std::expected<std::vector<std::string>, orm::Error>> checkSchema(const orm::DB& db);

}  // namespace handlers
