/*
 * Checks how chunkedWait judges the bytes of a chunked body that are still waiting to be parsed:
 * acceptable so far, a chunk line that is too long, or a trailer larger than the room given for
 * it.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::ChunkedWait;

// The cases sit in pairs at each bound, the largest input that passes and one byte more, so a
// comparison that is off by one fails here.
TEST(ChunkedWait, Table) {
    const std::string line(http::kMaxChunkLine, 'a');  // the longest allowed, without its line end
    struct Case {
        std::string why;
        std::string waiting;
        // Counts the bytes behind the last chunk's line: with room for 100, "0\r\n" and 100 bytes
        // pass although 103 are waiting, and 101 bytes behind it do not.
        std::size_t trailerRoom;
        ChunkedWait want;
    };
    const Case cases[] = {
        {"nothing", "", 100, ChunkedWait::Within},
        {"part of a size line", "1a;name=va", 100, ChunkedWait::Within},
        {"the end of a chunk's data, then part of a line", "\r\n1a;x", 100, ChunkedWait::Within},
        {"a line of the longest length, its end to come", line, 100, ChunkedWait::Within},
        {"the same with half its end", line + "\r", 100, ChunkedWait::Within},
        {"one byte longer", line + "a", 100, ChunkedWait::LineTooLong},
        {"one byte longer, behind the end of a chunk's data", "\r\n" + line + "a", 100, ChunkedWait::LineTooLong},
        {"an extension of a megabyte", "1;" + std::string(1 << 20, 'x'), 1 << 20, ChunkedWait::LineTooLong},
        {"a whole line of the longest length and part of a trailer", line + "\r\nX-A: b", 100, ChunkedWait::Within},
        {"the last chunk and a trailer that fills the room", "0\r\n" + std::string(100, 't'), 100, ChunkedWait::Within},
        {"a trailer one byte over", "0\r\n" + std::string(101, 't'), 100, ChunkedWait::TrailerTooLarge},
        {"a trailer over, behind the end of a chunk's data", "\r\n0\r\nX-Big: " + std::string(200, 'v'), 100,
         ChunkedWait::TrailerTooLarge},
        {"no room left by the header", "0\r\nX", 0, ChunkedWait::TrailerTooLarge},
    };
    for (const auto& c : cases) EXPECT_EQ(http::chunkedWait(c.waiting, c.trailerRoom), c.want) << c.why;
}

}  // namespace
