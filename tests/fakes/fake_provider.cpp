#include "fakes/fake_provider.hpp"

#include "http/form.hpp"

namespace fakes {

namespace {

std::string escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

Reply replyOf(const Answer& a) {
    Reply r;
    r.response.status = a.status;
    if (!a.contentType.empty()) r.response.headers.set("Content-Type", a.contentType);
    r.response.body = a.body;
    r.delay = a.delay;
    r.cutBody = a.cutBody;
    return r;
}

// Back to the client's redirect_uri with the code and the state it sent,
// from the query or, for a POST, from a form body.
Reply authorize(const Received& in) {
    auto param = [&](std::string_view name) {
        std::string v = http::queryValue(in.query, name);
        return v.empty() && in.method == "POST" ? http::queryValue(in.body, name) : v;
    };
    std::string redirect = param("redirect_uri");
    if (redirect.empty()) {
        Reply r;
        http::Error(r.response, "Missing required parameter: redirect_uri", 400);
        return r;
    }
    std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    location += "state=" + escape(param("state")) + "&code=" + escape(FakeProvider::kCode);
    Reply r;
    r.response.status = 302;
    r.response.headers.set("Location", location);
    return r;
}

}  // namespace

Answer jsonAnswer(std::string body, int status) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

Answer formAnswer(std::string body, int status) {
    Answer a = jsonAnswer(std::move(body), status);
    a.contentType = "application/x-www-form-urlencoded";
    return a;
}

FakeProvider::FakeProvider()
    : token_(jsonAnswer("{\"access_token\":\"" + std::string(kAccessToken) +
                        "\",\"expires_in\":3599,\"refresh_token\":\"" + std::string(kRefreshToken) +
                        "\",\"token_type\":\"Bearer\"}")),
      userInfo_(jsonAnswer(R"({"id":"100000000000000000001","email":"ada@qel.edu","verified_email":true,)"
                           R"("name":"Ada Student","given_name":"Ada","family_name":"Student",)"
                           R"("picture":"https://pictures.example/ada.png","hd":"qel.edu"})")) {}

std::expected<std::unique_ptr<FakeProvider>, std::string> FakeProvider::start(ServeOptions options) {
    std::unique_ptr<FakeProvider> p(new FakeProvider());
    auto server = LoopbackServer::start([raw = p.get()](const Received& in) { return raw->answer(in); },
                                        std::move(options));
    if (!server) return std::unexpected(server.error());
    p->server_ = std::move(*server);
    return p;
}

Reply FakeProvider::answer(const Received& in) {
    const bool get = in.method == "GET" || in.method == "HEAD";
    if (in.path == "/o/oauth2/auth" && (get || in.method == "POST")) return authorize(in);
    std::lock_guard lock(mutex_);
    if (in.path == "/token" && in.method == "POST") return replyOf(token_);
    if (in.path == "/oauth2/v2/userinfo" && get) return replyOf(userInfo_);
    Reply r;
    http::Error(r.response, "404 page not found", 404);
    return r;
}

std::string FakeProvider::baseUrl() const { return server_->baseUrl(); }
std::string FakeProvider::authUrl() const { return baseUrl() + "/o/oauth2/auth"; }
std::string FakeProvider::tokenUrl() const { return baseUrl() + "/token"; }
std::string FakeProvider::userInfoUrl() const { return baseUrl() + "/oauth2/v2/userinfo"; }
std::string FakeProvider::caFile() const { return server_->caFile(); }

void FakeProvider::setToken(Answer answer) {
    std::lock_guard lock(mutex_);
    token_ = std::move(answer);
}

void FakeProvider::setUserInfo(Answer answer) {
    std::lock_guard lock(mutex_);
    userInfo_ = std::move(answer);
}

std::vector<Received> FakeProvider::received() const { return server_->received(); }

std::vector<Received> FakeProvider::received(std::string_view path) const {
    auto all = server_->received();
    std::erase_if(all, [&](const Received& r) { return r.path != path; });
    return all;
}

std::size_t FakeProvider::connections() const { return server_->connections(); }

}  // namespace fakes
