#pragma once
// What the parser of a chunked body may be left waiting on. It takes a
// chunk-size line, and the last chunk with its trailer, only once each is
// whole, so until then their bytes stay buffered: these limits bound them.

#include <cstddef>
#include <string_view>

namespace http {

// A chunk-size line with its extensions, without its line end.
inline constexpr std::size_t kMaxChunkLine = 4096;

enum class ChunkedWait { Within, LineTooLong, TrailerTooLarge };

// Judges waiting, the bytes of a chunked body that its parser has not
// taken, when the trailer may have trailerRoom bytes (what the header
// left of the budget they share).
ChunkedWait chunkedWait(std::string_view waiting, std::size_t trailerRoom);

}  // namespace http
