#pragma once
// Unguessable values: sign-in states and session tokens.

#include <expected>
#include <string>

namespace unguessable {

// 32 bytes from the operating system's generator, base64url without padding
// (43 characters). The bytes of several values are read at once, kept per
// thread, and wiped as they are taken.
std::expected<std::string, std::string> token();

}  // namespace unguessable
