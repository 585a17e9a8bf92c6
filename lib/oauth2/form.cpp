#include "oauth2/form.hpp"

#include <algorithm>

namespace oauth2 {

std::string QueryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendQueryEscaped(out, text);
    return out;
}

void AppendQueryEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
}

std::string EncodeForm(Form form) {
    std::ranges::stable_sort(form, {}, &Form::value_type::first);
    std::string out;
    for (const auto& [name, value] : form) {
        if (!out.empty()) out += '&';
        out += QueryEscape(name);
        out += '=';
        out += QueryEscape(value);
    }
    return out;
}

}  // namespace oauth2
