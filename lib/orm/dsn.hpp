#pragma once
// Connection strings: parsed by libpq's own grammar, and shown only with
// their passwords hidden.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orm/error.hpp"

namespace orm {

struct Settings {
    // Every keyword the string set, with its value, in libpq's order.
    std::vector<std::pair<std::string, std::string>> options;

    // The value of keyword, or empty when the string did not set it.
    std::string get(std::string_view keyword) const;
};

// Parses a keyword/value string (or a postgresql:// address); the error
// reads "cannot parse `<string with passwords hidden>`: <reason> (<detail>)".
std::expected<Settings, Error> parseDsn(std::string_view dsn);

// The string with every password value replaced by "xxxxx".
std::string redactDsn(std::string_view dsn);

}  // namespace orm
