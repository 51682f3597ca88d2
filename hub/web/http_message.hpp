#pragma once
// The wire form of one HTTP/1.1 request and response, on byte strings only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/web/http_types.hpp"

namespace tw {

inline constexpr size_t kMaxHeadBytes = 65536;
inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr size_t kReceiveChunk = 2048;

std::string trim(std::string_view text);
const char* reason_phrase(int status);
// The whole response; a file body is left out (the server sends it in pieces).
std::string serialize_response(const HttpResponse& response);
// Everything of serialize_response before the body.
std::string serialize_head(const HttpResponse& response);
// A plain-text response (the server's own errors and the web files' refusals).
HttpResponse text_response(int status, std::string body);

// A request head (everything before the blank line): method, path and headers.
// Empty when the request line has fewer than three tokens.
std::optional<HttpRequest> parse_request_head(std::string_view head);

// The "content-length" value read as a 32-bit strtoul would read it in base 10
// (leading white space, optional sign, digits; a minus negates modulo 2^32).
// Empty when there are no digits or the digits exceed 4294967295.
std::optional<uint32_t> parse_content_length(std::string_view value);

}  // namespace tw
