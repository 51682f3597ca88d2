#pragma once
// What the AAC stream server says on the wire, apart from any socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

inline constexpr std::string_view kAacStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: audio/aac\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "Connection: close\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";
inline constexpr std::string_view kAacNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kAacBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kAacLastChunk = "0\r\n\r\n";

// A request text beyond this is judged as it stands.
inline constexpr size_t kAacMaxRequest = 8192;
// Largest piece read from the client at once.
inline constexpr size_t kAacRequestPiece = 256;

// True once no more of the request needs to be read: the head is complete
// or the text has grown too long.
bool aac_request_complete(std::string_view request);
// True when the request asks for the stream (a query string is fine).
bool is_aac_stream_request(std::string_view request);
// Appends one HTTP chunk: lower-case hexadecimal size, CR LF, the bytes, CR LF.
void append_http_chunk(std::string& out, const uint8_t* data, size_t size);

}  // namespace tw
