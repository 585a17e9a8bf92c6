/*
 * Plays the provider's side of a sign-in on a loopback server whose handler is
 * FakeProvider::answer. Requests are routed by path and method: the authorization page redirects
 * straight back, token and user-info requests get an answer that the current fault may then spoil,
 * and the rest get a 404. With a student per code, the token itself carries the code and the
 * user-info request brings it back in its Authorization header, so no sign-in has to be remembered
 * between the two. The setters and these answers share one mutex, so a test can change the script
 * while requests come in.
 */
#include "support/fake_provider.hpp"

#include <stdexcept>

#include "http/form.hpp"
#include "provider/google.hpp"

namespace fakes {

namespace {

using namespace std::chrono_literals;

// Copies the script and leaves it unchanged, so it can answer any number of requests. An empty
// contentType or location sets no header at all.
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
    // Without a redirect_uri there is nowhere to send the client, so the error is answered
    // directly.
    std::string redirect = provider::authParam(in, "redirect_uri");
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

// Codes may hold any bytes; the student they stand for is named by their
// letters, digits and dashes, the rest turned into "_", at most 64 of them.
std::string studentOf(std::string_view code) {
    // For example, "4/ab" becomes "4_ab". The result needs no escaping in the JSON documents or
    // the token it is put into. Codes that differ only in replaced characters, or after the 64th,
    // share a student.
    std::string out;
    for (char c : code.substr(0, 64)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out.push_back(plain ? c : '_');
    }
    return out;
}

// What a fault does to an answer of the token endpoint, or of user-info.
void commit(Fault fault, bool token, Reply& r) {
    // Returns before the switch, so a user-info fault leaves the token answer alone and the
    // sign-in gets as far as user-info.
    if (token) {
        if (fault == Fault::HangToken) r.delay = 1h;
        if (fault == Fault::SlowToken) r.delay = 1s;
        return;
    }
    switch (fault) {
        case Fault::HangUserInfo:
            r.delay = 1h;
            break;
        case Fault::CutUserInfo:
            // Half the length of the body already in the reply, which is why the fault is applied
            // after the answer is built.
            r.cutBody = r.response.body.size() / 2;
            break;
        case Fault::HangUpUserInfo:
            r.hangUp = true;
            break;
        case Fault::HugeUserInfo:
            r.response.body.assign(32u << 20, 'x');
            break;
        case Fault::EndlessUserInfo:
            // The name's string is left open, so the padding of 300 times 2^20 letters continues
            // it and the document never becomes complete JSON.
            r.response.body = R"({"verified_email":true,"name":")";
            r.padding = std::size_t{300} << 20;
            r.padByte = 'a';
            break;
        default:
            break;
    }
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
    return serve(std::move(options), false);
}

std::expected<std::unique_ptr<FakeProvider>, std::string> FakeProvider::startStudentPerCode() {
    ServeOptions options;
    options.record = false;
    return serve(std::move(options), true);
}

// The handler keeps a plain pointer, which stays valid because the object lives on the heap and
// only its unique_ptr is moved. perCode_ is set before the server starts, since a request may be
// answered from then on and reads it. Plain new is used because std::make_unique cannot reach the
// private constructor.
std::expected<std::unique_ptr<FakeProvider>, std::string> FakeProvider::serve(ServeOptions options, bool perCode) {
    std::unique_ptr<FakeProvider> p(new FakeProvider());
    p->perCode_ = perCode;
    auto server =
        LoopbackServer::start([raw = p.get()](const Received& in) { return raw->answer(in); }, std::move(options));
    if (!server) return std::unexpected(server.error());
    p->server_ = std::move(*server);
    return p;
}

Reply FakeProvider::answer(const Received& in) {
    const bool get = in.method == "GET" || in.method == "HEAD";
    if (in.path == provider::kAuthPath && (get || in.method == "POST")) return authorize(in);
    const bool token = in.path == provider::kTokenPath && in.method == "POST";
    const bool userInfo = in.path == provider::kUserInfoPath && get;
    if (!token && !userInfo) {
        Reply r;
        http::Error(r.response, "404 page not found", 404);
        return r;
    }
    // Held from here on so that the answer and the fault come from one state of the script. A
    // fault's delay is only noted in the reply, so the lock is not kept for that hour.
    std::lock_guard lock(mutex_);
    Reply r = token ? tokenAnswer(in) : userInfoAnswer(in);
    commit(fault_, token, r);
    // Counts requests whose answer will hang or be cut as well. The counters are atomic because
    // their getters read them without the lock.
    ++(token ? tokenRequests_ : userInfoRequests_);
    return r;
}

// The code comes from the form in the request body. Code "c123" yields the token "tok-c123", from
// which userInfoAnswer gets the student back.
Reply FakeProvider::tokenAnswer(const Received& in) const {
    if (!perCode_) return replyOf(token_);
    return replyOf(jsonAnswer("{\"access_token\":\"tok-" + studentOf(http::queryValue(in.body, "code")) +
                              "\",\"token_type\":\"Bearer\",\"expires_in\":3600}"));
}

Reply FakeProvider::userInfoAnswer(const Received& in) const {
    if (!perCode_) return replyOf(userInfo_);
    std::string code(in.headers.get("Authorization"));
    // 11 is the length of "Bearer tok-". A header without that prefix gives an empty code, and so
    // the id "id-" and the address "@qel.edu".
    code = code.starts_with("Bearer tok-") ? code.substr(11) : "";
    auto name = names_.find(code);
    auto email = emails_.find(code);
    return replyOf(jsonAnswer("{\"id\":\"id-" + code + "\",\"email\":\"" +
                              (email != emails_.end() ? email->second : code + "@qel.edu") +
                              "\",\"verified_email\":true,\"name\":\"" +
                              (name != names_.end() ? name->second : "Student " + code) + "\",\"hd\":\"qel.edu\"}"));
}

// Moves the provider out of the result, so the caller becomes its owner.
std::unique_ptr<FakeProvider> orThrow(std::expected<std::unique_ptr<FakeProvider>, std::string> started) {
    if (!started) throw std::runtime_error("fake provider: " + started.error());
    return std::move(*started);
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

// The key is compared with the code as it stands in the token, after studentOf: the student of
// code "a/b" is found under "a_b".
void FakeProvider::setName(std::string code, std::string jsonName) {
    std::lock_guard lock(mutex_);
    names_[std::move(code)] = std::move(jsonName);
}

void FakeProvider::setEmail(std::string code, std::string jsonEmail) {
    std::lock_guard lock(mutex_);
    emails_[std::move(code)] = std::move(jsonEmail);
}

void FakeProvider::set(Fault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

std::vector<Received> FakeProvider::received() const {
    return server_->received();
}

// Filters a copy of the list, so the server's own record stays whole and the order is kept.
std::vector<Received> FakeProvider::received(std::string_view path) const {
    auto all = server_->received();
    std::erase_if(all, [&](const Received& r) { return r.path != path; });
    return all;
}

std::size_t FakeProvider::connections() const {
    return server_->connections();
}

}  // namespace fakes
