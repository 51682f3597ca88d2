/*
 * Judges from the text alone whether enough of a request has been read and whether it asks for the
 * stream, and frames audio bytes as HTTP chunks.
 */
#include "sender/aac/aac_http_messages.hpp"

#include <cstdio>

namespace tw {

bool aac_request_complete(std::string_view request) {
    if (request.size() > 3 && request.find("\r\n\r\n") != std::string_view::npos) return true;
    return request.size() > kAacMaxRequest;
}

bool is_aac_stream_request(std::string_view request) {
    return request.size() >= 15 && request.find("GET /stream.aac") != std::string_view::npos;
}

void append_http_chunk(std::string& out, const uint8_t* data, size_t size) {
    char line[16];
    // A 300-byte chunk gets the size line "12c".
    int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.append(line, static_cast<size_t>(n));
    out.append(reinterpret_cast<const char*>(data), size);
    out.append("\r\n");
}

}  // namespace tw
