// The JSON record decoder on any body, and the answer built from what it
// decoded: the body of a sign-in answer must stay valid JSON that reads
// back the name as decoded.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fail.hpp"
#include "internal/models/student.hpp"
#include "json/decode.hpp"
#include "json/quote.hpp"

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

    std::string body = "{\"message\": \"Registration successful\", \"user\": \"" + json::Escape(s.Name) + "\"}";
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec) fail("answer is not JSON: " + ec.message(), body);
    if (v.at("user").as_string() != s.Name) fail("name does not read back", body);
    return 0;
}
