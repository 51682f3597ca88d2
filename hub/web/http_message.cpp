#include "hub/web/http_message.hpp"

namespace tw {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "OK";
    }
}

std::string serialize_head(const HttpResponse& r) {
    std::string out;
    out.reserve(160);
    out += "HTTP/1.1 ";
    out += std::to_string(r.status);
    out += ' ';
    out += reason_phrase(r.status);
    out += "\r\nContent-Type: ";
    out += r.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(r.body_size());
    out += "\r\nConnection: close\r\nCache-Control: no-cache, no-store\r\n";
    for (const auto& [name, value] : r.headers) {  // std::map: ascending byte order
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string serialize_response(const HttpResponse& r) { return serialize_head(r) + r.body; }

HttpResponse text_response(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain";
    r.body = std::move(body);
    return r;
}

std::optional<HttpRequest> parse_request_head(std::string_view head) {
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::string tokens[3];
    size_t count = 0, i = 0;
    while (count < 3) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        tokens[count++] = std::string(line.substr(start, i - start));
    }
    if (count < 3) return std::nullopt;

    HttpRequest req;
    req.method = std::move(tokens[0]);
    // Cuts the query, since handlers are found by exact path: "/a?x=1" becomes "/a". Without a '?'
    // find gives npos and substr keeps the whole token.
    req.path = tokens[1].substr(0, tokens[1].find('?'));
    // A head with nothing but a request line is accepted and has no headers.
    if (line_end == std::string_view::npos) return req;

    size_t pos = line_end + 2;
    while (pos <= head.size()) {
        size_t end = head.find("\r\n", pos);
        std::string_view h = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        size_t colon = h.find(':');
        // A line without a colon is skipped rather than failing the request.
        if (colon != std::string_view::npos) {
            std::string name = trim(h.substr(0, colon));
            // Names are lower-cased, ASCII letters only, so the server's lookup of
            // "content-length" also finds "Content-Length".
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            req.headers[name] = trim(h.substr(colon + 1));
        }
        if (end == std::string_view::npos) break;
        pos = end + 2;
    }
    return req;
}

std::optional<uint32_t> parse_content_length(std::string_view v) {
    size_t i = 0;
    while (i < v.size() && is_space(v[i])) ++i;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
    uint64_t n = 0;
    size_t digits = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) {
        n = n * 10 + static_cast<uint64_t>(v[i] - '0');
        // Checked at each digit, so n stays below 2^32 and the next n * 10 cannot overflow 64
        // bits.
        if (n > 0xFFFFFFFFull) return std::nullopt;  // out of range: the header is ignored
    }
    if (digits == 0) return std::nullopt;
    uint32_t value = static_cast<uint32_t>(n);
    // "-1" gives 4294967295, which the server answers with 413 because it exceeds kMaxBodyBytes;
    // "12abc" gives 12.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

}  // namespace tw
