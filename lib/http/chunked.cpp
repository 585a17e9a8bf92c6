#include "http/chunked.hpp"

namespace http {

ChunkedWait chunkedWait(std::string_view waiting, std::size_t trailerRoom) {
    // The parser takes the line end of a chunk's data with the line after.
    if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);
    auto end = waiting.substr(0, kMaxChunkLine + 2).find("\r\n");
    if (end == std::string_view::npos) {
        // A last CR may be the start of the line end.
        std::size_t line = waiting.size() - (waiting.ends_with('\r') ? 1 : 0);
        return line > kMaxChunkLine ? ChunkedWait::LineTooLong : ChunkedWait::Within;
    }
    // A whole line left waiting is the last chunk's: the trailer follows.
    return waiting.size() - end - 2 > trailerRoom ? ChunkedWait::TrailerTooLarge : ChunkedWait::Within;
}

}  // namespace http
