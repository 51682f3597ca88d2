/*
 * Carries out one request and reply over TCP and reports the outcome in the fields of RawExchange.
 */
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
    // The limit is set for single receives, so a peer that keeps sending can stretch the whole
    // exchange beyond it.
    net::set_recv_timeout_ms(s, timeout_ms);
    char buf[4096];
    for (;;) {
        long n = net::recv_some(s, buf, sizeof buf);
        if (n > 0) {
            ex.reply.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Only 0 counts as a close by the peer; a negative result leaves closed false and keeps
        // the bytes already received.
        ex.closed = (n == 0);
        break;
    }
    net::close_socket(s);
    return ex;
}

}  // namespace tw::test
