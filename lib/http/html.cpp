/*
 * Builds the escaped copy in one pass over the input, so text already escaped is escaped again:
 * "&lt;" becomes "&amp;lt;".
 */
#include "http/html.hpp"

namespace http {

std::string htmlEscape(std::string_view text) {
    std::string out;
    // A lower bound: each reference makes the result longer.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // Bytes of multi-byte UTF-8 characters land here, never matching an ASCII case.
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace http
