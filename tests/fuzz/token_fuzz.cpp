// Token answers as JSON and as forms. The first input byte picks the
// status and the media type, the rest is the body.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "oauth2/token.hpp"

namespace {

using fuzz::fail;

// The empty entry stands for an answer with no Content-Type. The last one has mixed case, a space
// before the semicolon and a parameter, to vary how the media type is written.
constexpr std::string_view kTypes[] = {"application/json", "application/x-www-form-urlencoded",
                                       "text/plain; charset=utf-8", "", "Application/X-WWW-Form-Urlencoded ;q=1"};
constexpr int kStatuses[] = {200, 201, 400, 401, 500, 302};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    http::ClientResponse answer;
    // The remainder by 6 picks the status and the quotient the type, so byte 8 gives 400 (8 % 6 =
    // 2) with the form type (8 / 6 = 1). Bytes 0 to 29 already reach all 30 pairs.
    answer.status = kStatuses[data[0] % std::size(kStatuses)];
    answer.reason = "Reason";
    if (auto type = kTypes[(data[0] / std::size(kStatuses)) % std::size(kTypes)]; !type.empty())
        answer.headers.set("Content-Type", type);
    // An input of one byte gives an empty body.
    answer.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

    // The same instant goes to the parser and into the subtraction below, so the difference is the
    // lifetime itself, with no clock drift in it.
    const auto now = std::chrono::system_clock::now();
    auto token = oauth2::parseTokenResponse(answer, now);
    if (!token) {
        if (!token.error().starts_with("oauth2: ")) fail("error text without its prefix", token.error());
        return 0;
    }
    if (answer.status < 200 || answer.status > 299) fail("failure status gave a token", answer.body);
    if (token->AccessToken.empty()) fail("token without access_token", answer.body);
    if (token->Expiry) {
        // The cast drops fractions of a second. A token that carries an Expiry must lie at least a
        // whole second away from now, before or after, and within the range of a signed 32-bit
        // count.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*token->Expiry - now).count();
        if (seconds == 0 || seconds > 2147483647 || seconds < -2147483648LL) fail("lifetime out of range", answer.body);
    }
    (void)token->Type();
    return 0;
}
