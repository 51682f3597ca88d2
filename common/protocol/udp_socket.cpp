#include "common/protocol/udp_socket.hpp"

namespace tw {

bool bind_udp_socket(net::Socket& out, uint16_t port) {
    out = net::open_udp();
    if (out == net::kInvalidSocket) return false;
    if (net::bind_socket(out, 0, port, false)) return true;
    net::close_socket(out);
    return false;
}

bool bind_udp_senders(std::span<net::Socket> out, int send_buffer) {
    for (net::Socket& s : out) s = net::kInvalidSocket;
    uint16_t port = 0;  // the first socket's ephemeral port, then shared
    for (net::Socket& s : out) {
        s = net::open_udp();
        const bool bound = s != net::kInvalidSocket && net::bind_shared_port(s, port);
        if (bound && port == 0) port = net::local_port(s);
        if (!bound || port == 0) {
            for (net::Socket& opened : out) net::close_socket(opened);
            return false;
        }
        net::set_send_buffer(s, send_buffer);
    }
    return true;
}

}  // namespace tw
