#include "oauth2/form.hpp"

#include <algorithm>

#include "escape/escape.hpp"

namespace oauth2 {

std::string queryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendQueryEscaped(out, text);
    return out;
}

void appendQueryEscaped(std::string& out, std::string_view text) {
    // Runs of bytes that stay are copied at once: a state or a client
    // identifier is one such run.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = i;
        while (run < text.size() && escape::isUnreserved(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.substr(i, run - i));
        if (run == text.size()) break;
        const auto c = static_cast<unsigned char>(text[run]);
        if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            escape::appendHex(out, c, escape::kHexUpper);
        }
        i = run + 1;
    }
}

std::string encodeForm(Form form) {
    std::ranges::stable_sort(form, {}, &Form::value_type::first);
    std::size_t size = 0;
    for (const auto& [name, value] : form) size += name.size() + value.size() + 2;
    std::string out;
    out.reserve(size + size / 4);  // room for a few escapes
    for (const auto& [name, value] : form) {
        if (!out.empty()) out += '&';
        appendQueryEscaped(out, name);
        out += '=';
        appendQueryEscaped(out, value);
    }
    return out;
}

}  // namespace oauth2
