// The JSON record decoder on any body, and the handler's sign-in answer
// built from what it decoded: it must stay valid JSON that reads back the
// message and the name as decoded.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "internal/handlers/greeting.hpp"
#include "internal/models/student.hpp"
#include "json/decode.hpp"

namespace {

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    models::Student s;
    std::string email, picture, hd;
    const json::Slot extra[] = {{"email", &email}, {"picture", &picture}, {"hd", &hd}};
    auto r = json::Decode(in, s, extra);
    if (!r && r.error().empty()) fail("error without a text", in);

    http::Response w;
    handlers::answerGreeting(w, 201, "Registration successful", s.Name);
    if (w.status != 201 || w.headers.get("Content-Type") != "application/json") fail("status or type changed", in);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(w.body, ec);
    if (ec) fail("answer is not JSON: " + ec.message(), w.body);
    const auto* o = v.if_object();
    if (!o || o->size() != 2) fail("answer is not an object of two members", w.body);
    const auto* message = o->if_contains("message");
    const auto* user = o->if_contains("user");
    if (!message || !message->is_string() || message->as_string() != "Registration successful")
        fail("message does not read back", w.body);
    if (!user || !user->is_string() || user->as_string() != s.Name) fail("name does not read back", w.body);
    return 0;
}
