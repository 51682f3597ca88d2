/*
 * Pins the text side of the AAC stream's HTTP exchange without opening a socket. The tests follow
 * a connection in order: when enough of a request has arrived to judge it, whether it asks for the
 * stream, which fixed response answers it, and how each piece of audio is framed in the chunked
 * body. The functions are checked through tables of inputs, with the edge cases next to the
 * ordinary ones.
 */
#include "sender/aac/aac_http_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

TEST(AacHttpMessages, ResponsesAreExactlyTheirBytes) {
    EXPECT_EQ(kAacStreamHead.size(), 158u);
    EXPECT_EQ(kAacNotFound.size(), 64u);
    EXPECT_EQ(kAacBusy.size(), 74u);
    // A zero size line followed by an empty line, which is how a chunked body ends.
    EXPECT_EQ(kAacLastChunk, "0\r\n\r\n");
    EXPECT_TRUE(kAacStreamHead.starts_with("HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\n"));
    EXPECT_TRUE(kAacStreamHead.ends_with("Access-Control-Allow-Origin: *\r\n\r\n"));
    // Every header line, not only the ends and the length.
    EXPECT_EQ(kAacStreamHead,
              "HTTP/1.1 200 OK\r\nContent-Type: audio/aac\r\nTransfer-Encoding: chunked\r\n"
              "Cache-Control: no-cache, no-store\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
    EXPECT_EQ(kAacNotFound, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(kAacBusy, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Complete means ready to be judged, not well formed. The size limit bounds what a client can make
// the reader collect: 8192 bytes without an empty line still wait, one more ends the wait.
TEST(AacHttpMessages, RequestIsReadUntilTheEmptyLineOrTooLong) {
    struct Row {
        std::string request;
        bool complete;
    } rows[] = {
        {"", false},
        {"\r\n\r", false},
        {"\r\n\r\n", true},
        {"GET /stream.aac HTTP/1.1\r\nHost: x\r\n", false},
        {"GET /stream.aac HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {std::string(8192, 'a'), false},
        {std::string(8193, 'a'), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request.substr(0, 40) + " (" + std::to_string(r.request.size()) + " bytes)");
        EXPECT_EQ(aac_request_complete(r.request), r.complete);
    }
}

// The match is a case-sensitive prefix, and "GET /stream.aac" is exactly 15 bytes long. What
// follows is not looked at, so a query string or trailing letters still count as a stream request.
TEST(AacHttpMessages, StreamRequestAnywhereInATextOfFifteenBytes) {
    struct Row {
        std::string request;
        bool stream;
    } rows[] = {
        {"GET /stream.aac HTTP/1.1\r\nHost: sender\r\n\r\n", true},
        {"GET /stream.aac?t=1 HTTP/1.1\r\n\r\n", true},
        {"GET /stream.aac", true},  // exactly 15 bytes
        {"GET /stream.aa", false},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"POST /stream.aac HTTP/1.1\r\n\r\n", false},
        {"get /stream.aac HTTP/1.1\r\n\r\n", false},
        {"GET /stream.aac" + std::string(9000, 'x'), true},  // over-long, judged as it stands
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.request.substr(0, 40));
        EXPECT_EQ(is_aac_stream_request(r.request), r.stream);
    }
}

TEST(AacHttpMessages, ChunkIsHexSizeLineBytesAndCrLf) {
    struct Row {
        size_t size;
        std::string size_line;
    } rows[] = {{419, "1a3\r\n"}, {1, "1\r\n"}, {16, "10\r\n"}, {4096, "1000\r\n"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.size);
        const std::vector<uint8_t> bytes(r.size, 0x5A);
        std::string out = "prev";
        append_http_chunk(out, bytes.data(), bytes.size());
        // The size is lowercase hex without padding and counts the data alone: 419 = 256 + 160 + 3
        // gives "1a3", and the chunk adds 5 + 419 + 2 = 426 bytes. The filler 0x5A is 'Z'.
        EXPECT_EQ(out, "prev" + r.size_line + std::string(r.size, 'Z') + "\r\n");
    }
}

}  // namespace
}  // namespace tw
