#pragma once
// Sending and receiving mDNS messages on the group 224.0.0.251:5353.
#include <cstddef>
#include <cstdint>

#include "common/mdns/dns_messages.hpp"
#include "common/platform/net.hpp"

namespace tw {

// Sends the bytes to the mDNS group (IPv6 group for an IPv6 socket). 0 or -1.
int mdns_multicast_send(net::Socket sock, const void* data, size_t length);

// Builds one answer message in `buffer` and multicasts it: 0 when sent, -1 when
// it did not fit (nothing is sent) or the send failed.
int mdns_send_answer(net::Socket sock, uint8_t* buffer, size_t capacity, const MdnsRecord& answer,
                     const MdnsRecord* authority, size_t authority_count, const MdnsRecord* additional,
                     size_t additional_count, uint16_t rclass, uint32_t ttl);

// Builds one query and multicasts it. Its questions ask for a unicast reply
// unless the socket is bound to the mDNS port itself. Returns the query id, or -1.
int mdns_send_query(net::Socket sock, const MdnsQuery* questions, size_t count, uint8_t* buffer, size_t capacity,
                    uint16_t query_id);

// Receives one datagram (none waiting: 0) and hands its records on.
size_t mdns_receive_response(net::Socket sock, uint8_t* buffer, size_t capacity, const MdnsRecordCallback& callback,
                             int wanted_id);

// Receives one datagram (none waiting: 0) and hands its questions, then its records, on.
size_t mdns_listen(net::Socket sock, uint8_t* buffer, size_t capacity, const MdnsRecordCallback& callback);

// One attempt at the shared, non-blocking mDNS socket: bound to 0.0.0.0:5353 with
// address reuse, member of the group, multicast TTL 1 and loopback on.
// kInvalidSocket on failure; callers retry.
net::Socket mdns_open_socket();
// Up to `attempts` tries of mdns_open_socket, `pause_ms` apart.
net::Socket mdns_open_socket_retrying(int attempts, int pause_ms);

}  // namespace tw
