/*
 * Builds the sign-in page and the Content-Security-Policy that goes with it. The page is joined
 * from fixed pieces around the form's action, and the policy admits the origin that originOf
 * extracts from the authorization address.
 */
#include "internal/handlers/signInPage.hpp"

#include <algorithm>
#include <cctype>

#include "http/html.hpp"
#include "oauth2/form.hpp"

namespace handlers {

namespace {

// Starts inside the title element, which the shared http::kPageStart has to leave open.
constexpr std::string_view kUpToAction = R"(Sign in</title>
</head>
<body>
<main>
<h1>Sign in</h1>
<p>Sign in with your institution's Google account.</p>
<form method="post" action=")";

constexpr std::string_view kAfterAction = R"(">
<button type="submit">Sign in with Google</button>
</form>
</main>
</body>
</html>
)";

constexpr std::string_view kSignInPath = "/api/auth/OAuth";

}  // namespace

std::string signInPageHtml(std::string_view returnTo) {
    std::string action(kSignInPath);
    // Escaped for the query here and for the HTML attribute below; each guards a different syntax,
    // so both are needed.
    if (!returnTo.empty()) action.append("?return_to=").append(oauth2::queryEscape(returnTo));
    std::string out;
    out.reserve(http::kPageStart.size() + kUpToAction.size() + action.size() + kAfterAction.size());
    out.append(http::kPageStart).append(kUpToAction).append(http::htmlEscape(action)).append(kAfterAction);
    return out;
}

std::string signInPagePolicy(std::string_view authURL) {
    std::string out = "default-src 'none'; form-action 'self'";
    // Without a usable origin the policy still stands, but lets the form go to this host only.
    if (std::string origin = originOf(authURL); !origin.empty()) out.append(" ").append(origin);
    return out + "; frame-ancestors 'none'";
}

std::string originOf(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    for (unsigned char c : url.substr(0, sep))
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    std::string_view authority = url.substr(sep + 3);
    // Cut before the search for '@', so that one in a path or query is not taken for the end of
    // user information.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return {};
    // A byte that could end the directive or the header makes no origin.
    for (unsigned char c : authority)
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '\'') return {};
    std::string out(url.substr(0, sep + 3));
    out.append(authority);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace handlers
