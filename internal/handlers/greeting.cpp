/*
 * Assembles the JSON body by hand; only name is escaped, so message must already be valid as JSON
 * string contents.
 */
#include "internal/handlers/greeting.hpp"

#include "escape/escape.hpp"

namespace handlers {

void answerGreeting(http::Response& w, int status, std::string_view message, std::string_view name) {
    w.headers.set("Content-Type", "application/json");
    w.status = status;
    w.body = "{\"message\": \"";
    w.body.append(message).append("\", \"user\": \"").append(escape::jsonContents(name)).append("\"}");
}

}  // namespace handlers
