#include "provider/pages.hpp"

#include "http/html.hpp"

namespace provider {

namespace {

// Starts with the closing title tag because page() appends the title just before it, and ends
// inside an open main element that kTail closes.
constexpr std::string_view kStyle = R"(</title>
<style>
body { font-family: system-ui, sans-serif; background: #f1f3f4; color: #202124; margin: 0; }
main { max-width: 34rem; margin: 3rem auto; background: #fff; border-radius: 8px; padding: 2rem 2.5rem;
       box-shadow: 0 1px 3px rgba(0,0,0,.2); }
h1 { font-size: 1.5rem; font-weight: 500; margin-top: 0; }
h2 { font-size: 1rem; font-weight: 500; margin: 1.5rem 0 .5rem; }
p.note { color: #5f6368; font-size: .9rem; }
code { font-size: .85rem; background: #f1f3f4; padding: 0 .25rem; border-radius: 3px; word-break: break-all; }
form { margin: 0; }
button { font: inherit; cursor: pointer; }
button.student { display: block; width: 100%; text-align: left; background: #fff; border: 1px solid #dadce0;
                 border-radius: 6px; padding: .6rem .9rem; margin: .4rem 0; }
button.student:hover { background: #f8f9fa; }
button.student small { display: block; color: #5f6368; }
button.primary, a.primary { background: #1a73e8; color: #fff; border: 0; border-radius: 4px; padding: .6rem 1.4rem;
                            text-decoration: none; display: inline-block; }
button.plain { background: none; border: 0; color: #1a73e8; padding: .6rem 0; }
label { display: block; margin: .5rem 0; font-size: .9rem; }
label input[type=text] { display: block; width: 100%; box-sizing: border-box; font: inherit; padding: .45rem;
                         border: 1px solid #dadce0; border-radius: 4px; margin-top: .2rem; }
.actions { display: flex; justify-content: space-between; align-items: center; margin-top: 1rem; }
</style>
</head>
<body>
<main>
)";

constexpr std::string_view kTail = "</main>\n</body>\n</html>\n";

std::string page(std::string_view title, std::string_view content) {
    std::string out;
    // The 128 spare bytes hold kTail (24 bytes) and the escaped title; a longer title only costs a
    // reallocation.
    out.reserve(http::kPageStart.size() + kStyle.size() + content.size() + 128);
    // The title is escaped here, so callers pass it as plain text; escaping it earlier would show
    // entities to the reader.
    out.append(http::kPageStart).append(http::htmlEscape(title)).append(kStyle).append(content).append(kTail);
    return out;
}

// Only the value is escaped. The name goes in as it is, so it has to be a plain literal.
std::string hidden(std::string_view name, std::string_view value) {
    return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + http::htmlEscape(value) + "\">\n";
}

// The fields of the authorization request that travel on with every choice.
std::string requestFields(const AuthRequest& r) {
    // response_type and login_hint are left out because approve() doesn't need them: it checks the
    // client and redirect address only.
    return hidden("client_id", r.clientId) + hidden("redirect_uri", r.redirectUri) + hidden("scope", r.scope) +
           hidden("state", r.state);
}

std::string formStart() {
    return "<form method=\"post\" action=\"" + std::string(kApprovePath) + "\">\n";
}

}  // namespace

std::string startPage(std::string_view signInUrl) {
    std::string body =
        "<h1>QEL sign-in, on this machine</h1>\n"
        "<p>This link leads to the service's sign-in page, <code>" +
        http::htmlEscape(signInUrl) +
        "</code>, whose button starts a sign-in. "
        "Google is played by a stand-in on 127.0.0.1 that offers test students; "
        "nothing leaves this machine.</p>\n"
        "<p><a class=\"primary\" href=\"" +
        http::htmlEscape(signInUrl) +
        "\">Sign in with Google</a></p>\n"
        "<p class=\"note\">A student's first sign-in registers them (201); "
        "every later one logs them in (200).</p>\n";
    return page("QEL sign-in", body);
}

std::string authorizationPage(const AuthRequest& request, std::span<const Student> students) {
    // Built once and repeated in each form, since a browser submits only the inputs of the form
    // whose button was pressed.
    const std::string fields = requestFields(request);
    std::string body =
        "<h1>Choose a test student</h1>\n"
        "<p class=\"note\">Local stand-in for Google's sign-in. Client <code>" +
        http::htmlEscape(request.clientId) + "</code> asks for your e-mail address; you go back to <code>" +
        http::htmlEscape(request.redirectUri) + "</code>.</p>\n";
    for (const Student& s : students) {
        body += formStart() + fields + hidden("name", s.name) + hidden("email", s.email) + hidden("hd", s.hd);
        // Sent only when true, as a checkbox does. approve() compares the field with "true", so a
        // missing one means unverified.
        if (s.verified) body += hidden("verified", "true");
        body += "<button class=\"student\" type=\"submit\">" + http::htmlEscape(s.name) + "<small>" +
                http::htmlEscape(s.email);
        if (!s.hd.empty()) body += " · managed by " + http::htmlEscape(s.hd);
        if (!s.verified) body += " · address not verified";
        body += "</small></button>\n</form>\n";
    }
    // The typed form uses the same field names as the student forms, so approve() reads both
    // alike. Cancel has a form of its own: inside the typed form, the required inputs would block
    // it while they are empty, and its deny field would go along with Continue.
    body += "<h2>Or type one</h2>\n" + formStart() + fields +
            "<label>Name <input type=\"text\" name=\"name\" required autocomplete=\"off\"></label>\n"
            "<label>E-mail address <input type=\"text\" name=\"email\" required autocomplete=\"off\" "
            "inputmode=\"email\"></label>\n"
            "<label>Managed by domain (hd) <input type=\"text\" name=\"hd\" autocomplete=\"off\" "
            "placeholder=\"empty for a private account\"></label>\n"
            "<label><input type=\"checkbox\" name=\"verified\" value=\"true\" checked> "
            "Google has verified the address</label>\n"
            "<div class=\"actions\"><button class=\"primary\" type=\"submit\">Continue</button></div>\n"
            "</form>\n" +
            formStart() + fields + hidden("deny", "true") +
            "<button class=\"plain\" type=\"submit\">Cancel</button>\n</form>\n";
    return page("Sign in - Google stand-in", body);
}

std::string errorPage(int status, std::string_view error, std::string_view description) {
    // Kept as plain text, for instance "Error 401: invalid_client", because page() escapes it for
    // the title while the h2 below needs its own escaping.
    const std::string heading = "Error " + std::to_string(status) + ": " + std::string(error);
    return page(heading, "<h1>Access blocked</h1>\n<h2>" + http::htmlEscape(heading) + "</h2>\n<p>" +
                             http::htmlEscape(description) + "</p>\n");
}

}  // namespace provider
