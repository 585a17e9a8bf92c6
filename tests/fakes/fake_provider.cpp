/*
 * Plays the three provider endpoints for tests. A LoopbackServer hands each request to answer(),
 * which picks the endpoint by path and method: the authorization redirect is computed from the
 * request itself, while token and user-info replies are made from the two stored answers. Tests
 * may replace those answers while the server runs, so both sides take the same mutex. What was
 * received is recorded by the server and read back through it.
 */
#include "fakes/fake_provider.hpp"

#include "provider/google.hpp"

namespace fakes {

namespace {

// Copies a scripted answer into a reply. The delay and the cut are only passed on, not carried out
// here, because answer() calls this with the mutex held and a wait would block other requests and
// the setters.
Reply replyOf(const Answer& a) {
    Reply r;
    r.response.status = a.status;
    if (!a.contentType.empty()) r.response.headers.set("Content-Type", a.contentType);
    if (!a.location.empty()) r.response.headers.set("Location", a.location);
    r.response.body = a.body;
    r.delay = a.delay;
    r.cutBody = a.cutBody;
    return r;
}

// Back to the client's redirect_uri with the code and the state it sent.
Reply authorize(const Received& in) {
    std::string redirect = provider::authParam(in, "redirect_uri");
    // Without a redirect address there is nowhere to send the browser, so the error is answered
    // directly.
    if (redirect.empty()) {
        Reply r;
        http::Error(r.response, "Missing required parameter: redirect_uri", 400);
        return r;
    }
    Reply r;
    r.response.status = 302;
    r.response.headers.set("Location",
                           provider::callbackLocation(
                               redirect, {{"state", provider::authParam(in, "state")}, {"code", FakeProvider::kCode}}));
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
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<FakeProvider> p(new FakeProvider());
    auto server =
        LoopbackServer::start([raw = p.get()](const Received& in) { return raw->answer(in); }, std::move(options));
    if (!server) return std::unexpected(server.error());
    p->server_ = std::move(*server);
    return p;
}

Reply FakeProvider::answer(const Received& in) {
    const bool get = in.method == "GET" || in.method == "HEAD";
    // Handled before the lock, as the redirect depends on the request alone.
    if (in.path == provider::kAuthPath && (get || in.method == "POST")) return authorize(in);
    std::lock_guard lock(mutex_);
    if (in.path == provider::kTokenPath && in.method == "POST") return replyOf(token_);
    if (in.path == provider::kUserInfoPath && get) return replyOf(userInfo_);
    Reply r;
    http::Error(r.response, "404 page not found", 404);
    return r;
}

std::string FakeProvider::baseUrl() const {
    return server_->baseUrl();
}
std::string FakeProvider::authUrl() const {
    return baseUrl() + std::string(provider::kAuthPath);
}
std::string FakeProvider::tokenUrl() const {
    return baseUrl() + std::string(provider::kTokenPath);
}
std::string FakeProvider::userInfoUrl() const {
    return baseUrl() + std::string(provider::kUserInfoPath);
}
std::string FakeProvider::caFile() const {
    return server_->caFile();
}

void FakeProvider::setToken(Answer answer) {
    std::lock_guard lock(mutex_);
    token_ = std::move(answer);
}

void FakeProvider::setUserInfo(Answer answer) {
    std::lock_guard lock(mutex_);
    userInfo_ = std::move(answer);
}

std::vector<Received> FakeProvider::received() const {
    return server_->received();
}

std::vector<Received> FakeProvider::received(std::string_view path) const {
    auto all = server_->received();
    // Filters the list returned by the server, so the order of arrival is kept.
    std::erase_if(all, [&](const Received& r) { return r.path != path; });
    return all;
}

std::size_t FakeProvider::connections() const {
    return server_->connections();
}

}  // namespace fakes
