#pragma once
#include <cstdint>
#include <span>

#include "common/platform/net.hpp"

namespace tw {

// Opens an IPv4 UDP socket bound to 0.0.0.0:port (0: an ephemeral port). On
// failure `out` is left invalid and nothing stays open. No address reuse: a
// fixed port held by another program must fail here, not split the traffic.
bool bind_udp_socket(net::Socket& out, uint16_t port);

// Opens out.size() IPv4 UDP sockets that all send from one ephemeral port on
// 0.0.0.0, each asking for a send buffer of `send_buffer` bytes. On failure
// every entry is left invalid and nothing stays open.
bool bind_udp_senders(std::span<net::Socket> out, int send_buffer);

}  // namespace tw
