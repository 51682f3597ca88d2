#include "tests/support/http_client.hpp"

#include "tests/support/tcp_client.hpp"

namespace tw::test {

HttpReply http_request(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type, const std::string& ip) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + ip + "\r\n";
    std::string type = content_type;
    if (type.empty() && (method == "POST" || method == "PUT")) type = "application/json";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    const RawExchange ex = tcp_exchange(port, request, 3000, ip);
    HttpReply r;
    const size_t split = ex.reply.find("\r\n\r\n");
    if (!ex.connected || split == std::string::npos) return r;
    r.head = ex.reply.substr(0, split);
    r.body = ex.reply.substr(split + 4);
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

}  // namespace tw::test
