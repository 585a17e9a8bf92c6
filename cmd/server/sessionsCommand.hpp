#pragma once
// The administrator's commands of the server binary: the help, and the
// students' sessions without SQL (server sessions list|revoke|purge).

#include <span>
#include <string_view>

namespace commands {

// Exit status: 0 done, 1 failed (the error on standard error), 2 wrong
// usage. Standard output carries only the answer.
enum Status { kDone = 0, kFailed = 1, kUsage = 2 };

// Runs the command that args (the arguments after the program's name, at
// least one) name.
int run(std::span<const std::string_view> args);

}  // namespace commands
