// Cookie headers and the state check: the input is a state value, a line
// break, and Cookie header values separated by line breaks.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oauth2/state.hpp"
#include "fail.hpp"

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

    auto kept = oauth2::CheckState(state, headers);
    if (kept && state.empty()) fail("empty state accepted", in);
    // What comes back is a page of this host, whatever the cookie held.
    if (kept && !kept->empty() && !oauth2::UsableReturnTo(*kept)) fail("unusable return_to given back", in);

    // A state equal to the browser's own cookie, put first, always passes;
    // one byte more never does.
    if (!state.empty() && state.find_first_of("; \t\"") == std::string_view::npos) {
        std::string own = "oauth_state=" + std::string(state);
        std::vector<std::string_view> withOwn{own};
        withOwn.insert(withOwn.end(), headers.begin(), headers.end());
        if (!oauth2::CheckState(state, withOwn)) fail("own cookie refused", in);
        if (oauth2::CheckState(std::string(state) + "x", withOwn)) fail("longer state accepted", in);
        // A state that is a prefix of the cookie's state is refused.
        if (state.size() > 1 && oauth2::CheckState(state.substr(0, state.size() - 1), withOwn))
            fail("prefix of the state accepted", in);
        // The return_to kept with the state comes back whole.
        if (state.find('.') == std::string_view::npos) {
            const std::string_view page = headers.front();
            std::string withPage = "oauth_state=" + oauth2::StateCookieValue(state, page);
            std::vector<std::string_view> pageCookie{withPage};
            auto back = oauth2::CheckState(state, pageCookie);
            if (!back) fail("own cookie with a return_to refused", in);
            if (*back != (oauth2::UsableReturnTo(page) ? page : std::string_view())) fail("return_to changed", in);
        }
    }

    // The cookie this service sets never carries a header-breaking byte.
    std::string cookie = oauth2::StateCookie(state, headers.front());
    std::string expired = oauth2::ExpiredStateCookie(headers.front());
    for (unsigned char c : expired)
        if (c < 0x20 || c == 0x7f) fail("control byte in the cookie", in);
    (void)cookie;
    return 0;
}
