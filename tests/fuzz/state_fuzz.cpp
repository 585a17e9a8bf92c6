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

// The Set-Cookie value the service sends: the state's cookie name, "=", the
// state and then only cookie-octets, the deployment's attributes; no byte
// that ends the header; a __Host- cookie Secure, for Path=/ and no Domain.
void checkBuilt(const oauth2::StateCookies& cookies, std::string_view state, std::string_view set,
                std::string_view in) {
    const std::string head = cookies.name(state) + "=";
    if (!set.starts_with(head) || !set.ends_with(cookies.attributes) ||
        set.size() < head.size() + cookies.attributes.size())
        fail("cookie is not name=value and the attributes", in);
    const std::string_view value = set.substr(head.size(), set.size() - head.size() - cookies.attributes.size());
    if (!value.starts_with(state)) fail("cookie does not keep the state", in);
    for (unsigned char c : value.substr(state.size()))
        if (c < 0x21 || c > 0x7e || c == '"' || c == ',' || c == ';' || c == '\\')
            fail("cookie value has a byte that is no cookie-octet", in);
    for (unsigned char c : set)
        if (c < 0x20 || c == 0x7f) fail("control byte in the cookie", in);
    if (cookies.prefix.starts_with("__Host-") &&
        (!set.ends_with("; Secure") || set.find("; Path=/;") == std::string_view::npos ||
         cookies.attributes.find("; Domain") != std::string::npos))
        fail("__Host- cookie not Secure for Path=/ alone", in);
}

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
    for (const auto& cookies : {oauth2::stateCookiesFor(headers.front()), oauth2::stateCookiesFor("https://h/cb")}) {
        auto kept = cookies.check(state, headers);
        if (kept && state.empty()) fail("empty state accepted", in);
        // What comes back is a page of this host, whatever the cookie held.
        if (kept && !kept->empty() && !oauth2::usableReturnTo(*kept)) fail("unusable return_to given back", in);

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
        checkBuilt(cookies, state, set, in);
        const std::string own = set.substr(0, set.find(';'));
        std::vector<std::string_view> withOwn{own};
        auto back = cookies.check(state, withOwn);
        if (!back) fail("own cookie refused", in);
        if (*back != (oauth2::usableReturnTo(page) ? page : std::string_view())) fail("return_to changed", in);
        if (cookies.check(std::string(state) + "x", withOwn)) fail("longer state accepted", in);
        if (cookies.check(state.substr(0, state.size() - 1), withOwn)) fail("prefix of the state accepted", in);
        // A state that is the cookie's value, or a longer prefix of it than
        // the state (reaching into the return_to), is not the state.
        const std::string_view value = std::string_view(own).substr(own.find('=') + 1);
        for (std::size_t n : {state.size() + 1, (state.size() + 1 + value.size()) / 2, value.size()})
            if (n > state.size() && n <= value.size() && cookies.check(value.substr(0, n), withOwn))
                fail("a prefix of the cookie accepted as the state", in);
    }
    return 0;
}
