#include "common/mdns/mdns_socket.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/platform/multicast.hpp"

namespace tw {
namespace {

// The four group bytes are copied as they lie in memory, which is network order on any host.
uint32_t group_ipv4_be() {
    uint32_t g;
    std::memcpy(&g, kMdnsGroupIpv4, 4);
    return g;
}

// Over-long datagrams are dropped rather than read cut short.
bool receive(net::Socket sock, uint8_t* buffer, size_t capacity, net::RecvResult& r) {
    r = net::recv_datagram(sock, buffer, capacity);
    // The parsers can rely on a complete DNS header. Timeout, error, over-long and too short all
    // look the same to the callers, so a 0 from them does not prove that the queue is empty.
    return r.status == net::RecvStatus::ok && r.size >= kDnsHeaderSize;
}

}  // namespace

int mdns_multicast_send(net::Socket sock, const void* data, size_t length) {
    return net::send_to_group(sock, data, length, group_ipv4_be(), kMdnsGroupIpv6, kMdnsPort) ? 0 : -1;
}

int mdns_send_answer(net::Socket sock, uint8_t* buffer, size_t capacity, const MdnsRecord& answer,
                     const MdnsRecord* authority, size_t authority_count, const MdnsRecord* additional,
                     size_t additional_count, uint16_t rclass, uint32_t ttl) {
    const size_t n = mdns_build_answer(buffer, capacity, answer, authority, authority_count, additional,
                                       additional_count, rclass, ttl);
    if (n == 0) return -1;
    return mdns_multicast_send(sock, buffer, n);
}

// A port that cannot be read comes back as 0, which differs from the mDNS port and so also selects
// the unicast form.
int mdns_send_query(net::Socket sock, const MdnsQuery* questions, size_t count, uint8_t* buffer, size_t capacity,
                    uint16_t query_id) {
    // On the shared port the answers come by multicast anyway; elsewhere ask
    // for a unicast reply to this socket.
    const uint16_t qclass = net::local_port(sock) == kMdnsPort ? kDnsClassIn : (kDnsClassIn | kDnsClassTopBit);
    const size_t n = mdns_build_query(buffer, capacity, questions, count, query_id, qclass);
    if (n == 0 || mdns_multicast_send(sock, buffer, n) != 0) return -1;
    // Ids span 0 to 65535, so -1 stays distinct. Id 0 is a success: test for a negative result,
    // not for zero.
    return query_id;
}

size_t mdns_receive_response(net::Socket sock, uint8_t* buffer, size_t capacity, const MdnsRecordCallback& callback,
                             int wanted_id) {
    net::RecvResult r;
    if (!receive(sock, buffer, capacity, r)) return 0;
    return mdns_read_response(r.from, buffer, r.size, callback, wanted_id);
}

size_t mdns_listen(net::Socket sock, uint8_t* buffer, size_t capacity, const MdnsRecordCallback& callback) {
    net::RecvResult r;
    if (!receive(sock, buffer, capacity, r)) return 0;
    return mdns_read_query(r.from, buffer, r.size, callback);
}

net::Socket mdns_open_socket() {
    net::Socket s = net::open_udp();
    if (s == net::kInvalidSocket) return s;
    // Must come before the bind, or another program already on the shared port would make it fail.
    net::set_reuse_address(s);
    net::set_multicast_ttl(s, 1);
    net::set_multicast_loop(s, true);
    if (!net::join_multicast_group(s, group_ipv4_be())) {
        // close_socket takes its argument by reference and resets it, so the return below yields
        // kInvalidSocket.
        net::close_socket(s);
        return s;
    }
    net::set_multicast_interface_any(s);
    if (!net::bind_socket(s, 0, kMdnsPort, true)) {
        net::close_socket(s);
        return s;
    }
    net::set_nonblocking(s);
    return s;
}

net::Socket mdns_open_socket_retrying(int attempts, int pause_ms) {
    net::Socket sock = net::kInvalidSocket;
    // The pause falls between tries, not after the last: 3 attempts with 200 ms sleep at most 400
    // ms. With zero attempts nothing is opened.
    for (int attempt = 0; attempt < attempts && sock == net::kInvalidSocket; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        sock = mdns_open_socket();
    }
    return sock;
}

}  // namespace tw
