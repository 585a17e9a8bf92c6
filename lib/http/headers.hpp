#pragma once
// Header fields in the order they were added; names compare without regard
// to ASCII letter case.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of name, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    // Every value of name, in order.
    std::vector<std::string_view> values(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    // Replaces every value of name with one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace http
