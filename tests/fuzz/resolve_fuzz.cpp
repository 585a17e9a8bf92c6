// Reference resolution of any Location value against a fixed base, and the
// address it leads to split for dialing.

#include <cstdint>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "http/url.hpp"

namespace {

using fuzz::fail;

constexpr std::string_view kBase = "https://idp.example:8443/o/oauth2/auth?x=1";

bool blankFree(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    std::string target = http::resolveReference(kBase, in);
    if (target.find('#') != std::string::npos) fail("a fragment is kept", in);
    if (blankFree(in) && !blankFree(target)) fail("a blank or control byte appeared", in);
    auto url = http::parseUrl(target);
    if (url) {
        if (url->host.empty() || url->port.empty()) fail("an address without a host or port", in);
        if (!url->target.starts_with('/')) fail("a target not from the root", in);
        // What resolution gives is where it stays: resolving it again, from
        // any base, changes nothing.
        if (http::resolveReference(kBase, target) != target) fail("resolving again moved the address", in);
        if (http::resolveReference("http://other.example/", target) != target) fail("the base leaked in", in);
    }
    return 0;
}
