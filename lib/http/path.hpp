#pragma once
// URL paths: cleaning, escaping and unescaping. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The canonical form of a request path: "/" for empty, a leading "/"
// added, "." and ".." segments and repeated slashes resolved, a trailing
// slash kept.
std::string cleanPath(std::string_view path);

// Whether cleanPath would give path back unchanged; most requests arrive
// clean, and this tells so without building anything.
bool isCleanPath(std::string_view path);

// Decodes %XX escapes; "+" stays "+". Nothing for a bad escape.
std::optional<std::string> unescapePath(std::string_view escaped);

// Escapes a decoded path the way it is written on the wire by default.
std::string escapePath(std::string_view path);

// Whether escapePath would change path.
bool needsEscaping(std::string_view path);

// Whether escaped is well formed and decodes to exactly decoded, which is
// unescapePath(escaped) == decoded without building the decoded text.
bool unescapesTo(std::string_view escaped, std::string_view decoded);

// Whether text uses only bytes that may stand unescaped in a path, and
// well-formed escapes.
bool validEncodedPath(std::string_view text);

// An escaped path made safe for a Location header: existing %XX escapes
// kept, every control byte, blank, quote, non-ASCII byte or stray "%"
// escaped, so that nothing from the client can end the header line.
std::string locationSafe(std::string_view escapedPath);

}  // namespace http
