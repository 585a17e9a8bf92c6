#include "console/console.hpp"

#include <cstdio>
#include <string>

namespace console {

void print(std::string_view text) {
    std::FILE* out = stdout;
    flockfile(out);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    funlockfile(out);
}

void println(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    print(line);
}

}  // namespace console
