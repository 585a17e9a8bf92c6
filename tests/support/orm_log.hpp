#pragma once
// The database layer's console log as tests compare it: the clock readings
// of its entries masked.

#include <regex>
#include <string>

namespace testsupport {

// Each entry's time stamp as "<stamp>", each elapsed time as "[<ms>]".
inline std::string masked(const std::string& log) {
    static const std::regex stamp("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    static const std::regex elapsed("\\[[0-9]+\\.[0-9]{3}ms\\]");
    return std::regex_replace(std::regex_replace(log, stamp, "\r\n<stamp> "), elapsed, "[<ms>]");
}

}  // namespace testsupport
