#pragma once
// Standard output, one event at a time. Every call writes its bytes in one
// piece and flushes them, so lines from different threads never interleave
// and they show at once through a pipe or a service manager.

#include <string_view>

namespace console {

// Writes text as it is.
void print(std::string_view text);

// Writes text and a line break.
void println(std::string_view text);

}  // namespace console
