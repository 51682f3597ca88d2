#include "tests/support/udp_peer.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>

#include <stdexcept>

namespace tw::test {

uint32_t ipv4(const std::string& text) {
    uint32_t ip_be = 0;
    return net::parse_ipv4(text, ip_be) ? ip_be : 0;
}

// A failed query counts as not empty.
bool receive_queue_empty(net::Socket s) {
    int next = 0;
    return ioctl(s, FIONREAD, &next) == 0 && next == 0;
}

UdpPeer::UdpPeer(const std::string& ip, uint16_t port) : ip_(ip) {
    uint32_t ip_be = 0;
    if (!net::parse_ipv4(ip, ip_be)) throw std::runtime_error("bad ip " + ip);
    socket_.sock = net::open_udp();
    if (!socket_.valid() || !net::bind_socket(socket_.sock, ip_be, port, false))
        throw std::runtime_error("cannot bind " + ip);
    port_ = net::local_port(socket_.sock);
    // The first ask for a timestamp turns stamping on; it has none to give yet.
    timespec unused{};
    ioctl(socket_.sock, SIOCGSTAMPNS, &unused);
}

net::Ipv4Address UdpPeer::address() const {
    uint32_t ip_be = 0;
    net::parse_ipv4(ip_, ip_be);
    return net::make_address(ip_be, port_);
}

bool UdpPeer::send_to(const net::Ipv4Address& to, const std::vector<uint8_t>& bytes) const {
    return net::send_datagram(socket_.sock, bytes.data(), bytes.size(), to);
}

std::optional<Datagram> UdpPeer::receive(int timeout_ms) const {
    std::vector<uint8_t> buf(65536);
    net::RecvResult r = net::recv_datagram_wait(socket_.sock, buf.data(), buf.size(), timeout_ms);
    if (r.status != net::RecvStatus::ok) return std::nullopt;
    buf.resize(r.size);
    Datagram d{std::move(buf), r.from};
    timespec stamp{};
    if (ioctl(socket_.sock, SIOCGSTAMPNS, &stamp) == 0) {
        using namespace std::chrono;
        d.arrived = system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(stamp.tv_sec) + nanoseconds(stamp.tv_nsec)));
    }
    return d;
}

// Stops at the first receive that yields nothing, be it through time-out or error.
void UdpPeer::drain() const {
    while (receive(0)) {
    }
}

}  // namespace tw::test
