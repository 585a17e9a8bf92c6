#pragma once
// Opening the database from the settings.

#include <expected>
#include <memory>
#include <string>

#include "configs/initConfig.hpp"
#include "net/task.hpp"
#include "orm/db.hpp"

namespace configs {

// Opens the database and prints whether that worked; exactly one of handle
// and error is present.
net::Task<std::expected<std::shared_ptr<orm::DB>, orm::Error>> ConnectDB(const Config& cfg);
// The same without a word on the console.
net::Task<std::expected<std::shared_ptr<orm::DB>, orm::Error>> openDB(const Config& cfg);

// "host='..' port='..' user='..' password='..' dbname='..' sslmode=disable",
// each value quoted so that any text, the empty one included, stays one
// value; with DB_SSLMODE set, "sslmode='..'" instead, and then
// "sslrootcert='..'" and "target_session_attrs='..'" for those set.
std::string connectionString(const Config& cfg);

}  // namespace configs
