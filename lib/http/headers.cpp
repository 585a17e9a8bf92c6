/*
 * Keeps the fields in one vector and searches it from the front on each lookup, so repeated names
 * keep their order. The views handed out point into the stored strings and hold only until the
 * fields are changed.
 */
#include "http/headers.hpp"

#include <algorithm>

#include "escape/escape.hpp"

namespace http {

// A field with an empty value looks the same as a missing one here; has tells them apart.
std::string_view Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (escape::equalFold(n, name)) return v;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::ranges::any_of(fields_, [&](const Field& f) { return escape::equalFold(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
        if (escape::equalFold(n, name)) out.push_back(v);
    return out;
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(fields_, [&](const Field& f) { return escape::equalFold(f.first, name); }));
}

// The new field goes to the end, not to the old one's place. As the erase comes first, name and
// value must not be views of the fields it removes or shifts.
void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(name, value);
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return escape::equalFold(f.first, name); });
}

}  // namespace http
