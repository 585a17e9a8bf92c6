// Cookie headers and the state check: the input is a state value, a line
// break, and Cookie header values separated by line breaks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fail.hpp"
#include "oauth2/state.hpp"

namespace {

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string_view state = in.substr(0, nl);
    std::vector<std::string_view> headers;
    for (std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);;) {
        auto next = rest.find('\n');
        headers.push_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }

    // The cookies of a plain and of an https deployment, the first header
    // line standing in for the redirect address.
    for (const auto& cookies : {oauth2::StateCookiesFor(headers.front()), oauth2::StateCookiesFor("https://h/cb")}) {
        auto kept = cookies.check(state, headers);
        if (kept && state.empty()) fail("empty state accepted", in);
        // What comes back is a page of this host, whatever the cookie held.
        if (kept && !kept->empty() && !oauth2::UsableReturnTo(*kept)) fail("unusable return_to given back", in);

        // The cookie this service sets never carries a header-breaking
        // byte, and it is accepted back; a state one byte longer, or a
        // prefix of it, never is.
        if (cookies.name(state).empty() || state.find_first_of("; \t\"=.,") != std::string_view::npos) continue;
        for (unsigned char c : state)
            if (c < 0x21 || c >= 0x7f) return 0;
        for (unsigned char c : cookies.expired(state))
            if (c < 0x20 || c == 0x7f) fail("control byte in the cookie", in);
        const std::string_view page = headers.size() > 1 ? headers[1] : std::string_view();
        const std::string set = cookies.set(state, page);
        const std::string own = set.substr(0, set.find(';'));
        std::vector<std::string_view> withOwn{own};
        auto back = cookies.check(state, withOwn);
        if (!back) fail("own cookie refused", in);
        if (*back != (oauth2::UsableReturnTo(page) ? page : std::string_view())) fail("return_to changed", in);
        if (cookies.check(std::string(state) + "x", withOwn)) fail("longer state accepted", in);
        if (cookies.check(state.substr(0, state.size() - 1), withOwn)) fail("prefix of the state accepted", in);
    }
    return 0;
}
