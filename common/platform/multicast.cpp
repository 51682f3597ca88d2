#include "common/platform/multicast.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tw::net {

bool set_reuse_address(Socket s) {
    int one = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool set_multicast_ttl(Socket s, int ttl) {
    // The value is passed as a single byte, so ttl must lie within 0 to 255; 256 would turn into
    // 0.
    unsigned char v = static_cast<unsigned char>(ttl);
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) == 0;
}

bool set_multicast_loop(Socket s, bool on) {
    unsigned char v = on ? 1 : 0;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) == 0;
}

bool join_multicast_group(Socket s, uint32_t group_be) {
    ip_mreq req{};
    req.imr_multiaddr.s_addr = group_be;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
}

bool set_multicast_interface_any(Socket s) {
    // The any address clears an earlier choice of interface and leaves the pick to the routing
    // table.
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any) == 0;
}

bool set_nonblocking(Socket s) {
    // The present flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool send_to_group(Socket s, const void* data, size_t len, uint32_t group4_be, const uint8_t* group6, uint16_t port) {
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return false;
    ssize_t sent;
    if (own.ss_family == AF_INET6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        std::memcpy(&to.sin6_addr, group6, 16);
        sent = ::sendto(s, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = group4_be;
        sent = ::sendto(s, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    return sent == static_cast<ssize_t>(len);
}

}  // namespace tw::net
