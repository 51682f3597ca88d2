#include "tests/support/tcp_client.hpp"

#include "common/platform/net.hpp"

namespace tw::test {

RawExchange tcp_exchange(uint16_t port, const std::string& request, int timeout_ms, const std::string& ip) {
    RawExchange ex;
    net::Socket s = net::open_tcp();
    uint32_t to = 0;
    net::parse_ipv4(ip, to);
    if (s == net::kInvalidSocket || !net::connect_socket(s, net::make_address(to, port))) {
        net::close_socket(s);
        return ex;
    }
    ex.connected = true;
    net::send_all(s, request.data(), request.size());
    net::set_recv_timeout_ms(s, timeout_ms);
    char buf[4096];
    for (;;) {
        long n = net::recv_some(s, buf, sizeof buf);
        if (n > 0) {
            ex.reply.append(buf, static_cast<size_t>(n));
            continue;
        }
        ex.closed = (n == 0);
        break;
    }
    net::close_socket(s);
    return ex;
}

}  // namespace tw::test

namespace tw::test {

HttpReply http_request(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                       const std::string& ip) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: hub\r\n";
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
