#pragma once
// Unguessable values (sign-in states, session tokens) and the base64url
// form they travel in.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oauth2 {

// 32 bytes from the operating system's generator, base64url without padding
// (43 characters). The bytes of several values are read at once, kept per
// thread, and wiped as they are taken.
std::expected<std::string, std::string> randomToken();

// base64url without padding (RFC 4648, section 5).
std::string base64URL(std::string_view bytes);
// Its inverse; nothing for a character outside the alphabet, padding, or a
// length no encoding has.
std::optional<std::string> decodeBase64URL(std::string_view text);

}  // namespace oauth2
