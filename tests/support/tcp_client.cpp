#include "tests/support/tcp_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tw::test {

bool read_until_closed(net::Socket s, std::string& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || errno == ECONNRESET || errno == EPIPE;
    }
}

bool receive_until(net::Socket s, std::string& out, size_t size) {
    char buf[4096];
    while (out.size() < size) {
        const long n = net::recv_some(s, buf, std::min(sizeof buf, size - out.size()));
        if (n <= 0) return false;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string receive_exactly(net::Socket s, size_t n) {
    std::string out;
    receive_until(s, out, n);
    return out;
}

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
    ex.closed = read_until_closed(s, ex.reply);
    net::close_socket(s);
    return ex;
}

}  // namespace tw::test
