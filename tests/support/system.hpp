#pragma once
// The few calls on the test machine that the other support code shares:
// settings from the environment, shell commands, a free port.
//
// Everything here blocks and throws std::runtime_error: it is for setting
// tests up.

#include <string>

namespace testsupport {

// A variable that scripts/test sets; throws when it is missing or empty.
std::string env(const char* name);

// s in single quotes for /bin/sh.
std::string shellQuote(const std::string& s);
// Runs a command through /bin/sh; throws when it does not exit with 0.
void shell(const std::string& command);

// A TCP port on 127.0.0.1 that nothing is bound to right now, from below
// the kernel's range for outgoing connections.
int freePort();

}  // namespace testsupport
