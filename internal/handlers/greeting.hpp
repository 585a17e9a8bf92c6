#pragma once
// The JSON answer that ends a sign-in without a page to return to.

#include <string_view>

#include "http/message.hpp"

namespace handlers {

// {"message": "<message>", "user": "<name>"} with status, name escaped as
// JSON string contents.
void answerGreeting(http::Response& w, int status, std::string_view message, std::string_view name);

}  // namespace handlers
