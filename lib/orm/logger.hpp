#pragma once
// The console log of the database layer: time-stamped, coloured entries on
// standard output for statements that failed or were slow, and for the
// layer's own errors.

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "orm/error.hpp"

namespace orm {

struct Logger {
    std::chrono::milliseconds slowThreshold{200};

    // Whether a statement that failed (err set) or took this long is logged.
    bool logs(std::chrono::steady_clock::duration elapsed, const Error* err) const {
        return err != nullptr || elapsed >= slowThreshold;
    }
    // Writes the entry for a statement that logs(); rows < 0 shows "-".
    void trace(const std::source_location& loc, std::chrono::steady_clock::duration elapsed, std::int64_t rows,
               std::string_view sql, const Error* err) const;

    // Writes an error entry of the layer itself.
    void error(const std::source_location& loc, std::string_view message) const;
};

// The pieces of an entry, apart so their bytes can be checked. Control
// bytes in the statement and in error texts, which may carry what a peer
// sent, are written as \xNN: only the entry's own escapes and line breaks
// reach the terminal.
std::string logLocation(const std::source_location& loc);
std::string logEntry(std::chrono::system_clock::time_point now, std::string_view body);
std::string failedBody(std::string_view location, std::string_view errorText, double ms, std::int64_t rows,
                       std::string_view sql);
std::string slowBody(std::string_view location, std::chrono::milliseconds threshold, double ms, std::int64_t rows,
                     std::string_view sql);
std::string errorBody(std::string_view location, std::string_view message);

}  // namespace orm
