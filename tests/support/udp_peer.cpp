#include "tests/support/udp_peer.hpp"

#include <stdexcept>

namespace tw::test {

UdpPeer::UdpPeer(const std::string& ip) : ip_(ip) {
    uint32_t ip_be = 0;
    if (!net::parse_ipv4(ip, ip_be)) throw std::runtime_error("bad ip " + ip);
    sock_ = net::open_udp();
    if (sock_ == net::kInvalidSocket || !net::bind_socket(sock_, ip_be, 0, false))
        throw std::runtime_error("cannot bind " + ip);
    port_ = net::local_port(sock_);
}

UdpPeer::~UdpPeer() { net::close_socket(sock_); }

net::Ipv4Address UdpPeer::address() const {
    uint32_t ip_be = 0;
    net::parse_ipv4(ip_, ip_be);
    return net::make_address(ip_be, port_);
}

bool UdpPeer::send_to(const net::Ipv4Address& to, const std::vector<uint8_t>& bytes) const {
    return net::send_datagram(sock_, bytes.data(), bytes.size(), to);
}

std::optional<Datagram> UdpPeer::receive(int timeout_ms) const {
    std::vector<uint8_t> buf(65536);
    net::RecvResult r = net::recv_datagram_wait(sock_, buf.data(), buf.size(), timeout_ms);
    if (r.status != net::RecvStatus::ok) return std::nullopt;
    buf.resize(r.size);
    return Datagram{std::move(buf), r.from};
}

}  // namespace tw::test
