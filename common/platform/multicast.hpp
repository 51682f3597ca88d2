#pragma once
// Multicast socket options, kept beside the plain socket calls so that the
// mDNS code above them includes no system header.
#include <cstddef>
#include <cstdint>

#include "common/platform/net.hpp"

namespace tw::net {

bool set_reuse_address(Socket s);
bool set_multicast_ttl(Socket s, int ttl);
bool set_multicast_loop(Socket s, bool on);
// Joins an IPv4 group (network order) on the interface the system picks.
bool join_multicast_group(Socket s, uint32_t group_be);
// Outgoing multicast leaves by the system's default interface.
bool set_multicast_interface_any(Socket s);
bool set_nonblocking(Socket s);

// Sends one datagram to a group and port (host order): to group6 (16 bytes)
// when the socket is IPv6, else to group4 (network order). False when the
// socket's own address cannot be read or the send fails.
bool send_to_group(Socket s, const void* data, size_t len, uint32_t group4_be, const uint8_t* group6, uint16_t port);

}  // namespace tw::net
