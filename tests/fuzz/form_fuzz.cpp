// Form values of a query string, and the escaping that writes them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "http/form.hpp"
#include "oauth2/form.hpp"

namespace {

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    for (std::string_view name : {"state", "code", "", "a b", "%"}) (void)http::queryValue(in, name);

    auto decoded = http::unescapeQuery(in);
    if (decoded && decoded->size() > in.size()) fail("decoding grew the text", in);

    // Whatever the bytes, escaping them gives a value the reader gets back
    // whole, first of its name, even behind a pair it must skip.
    std::string escaped = oauth2::queryEscape(in);
    if (escaped.find_first_of("&;= ") != std::string::npos) fail("escaped value holds a separator", in);
    if (http::unescapeQuery(escaped) != std::string(in)) fail("escaping does not round-trip", in);
    if (http::queryValue("x;y=1&v=%zz&v=" + escaped + "&v=other", "v") != in) fail("value not read back", in);
    if (oauth2::encodeForm({{"v", std::string(in)}, {"a", "1"}}) != "a=1&v=" + escaped) fail("form not ordered", in);
    return 0;
}
