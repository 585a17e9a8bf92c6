#pragma once
// How a fuzz target reports a broken property: the reason and the input on
// standard error, then abort, which the fuzzer records as a crash.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(std::string_view why, std::string_view input) {
    std::fprintf(stderr, "%.*s: [%.*s]\n", static_cast<int>(why.size()), why.data(), static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

}  // namespace fuzz
