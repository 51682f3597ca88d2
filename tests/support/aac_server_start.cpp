#include "tests/support/aac_server_start.hpp"

#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "sender/aac/aac_http_server.hpp"

namespace tw::test {

uint16_t unused_tcp_port(const std::string& ip) {
    uint32_t ip_be = 0;
    if (!ip.empty() && !net::parse_ipv4(ip, ip_be)) return 0;
    SocketHandle probe(net::open_tcp());
    return net::bind_socket(probe.sock, ip_be, 0, false) ? net::local_port(probe.sock) : 0;
}

uint16_t start_on_a_free_port(AacHttpServer& server, uint32_t rate, uint8_t channels, const std::string& bind) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = unused_tcp_port(bind);
        if (port && server.start(port, rate, channels, bind)) return port;
    }
    return 0;
}

}  // namespace tw::test
