#pragma once
// A UDP socket on a loopback address with an ephemeral port: the far end of a
// test (a fake hub, a fake sender, a stranger).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/net.hpp"

namespace tw::test {

struct Datagram {
    std::vector<uint8_t> bytes;
    net::Ipv4Address from{};
};

class UdpPeer {
public:
    explicit UdpPeer(const std::string& ip = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    const std::string& ip() const { return ip_; }
    uint16_t port() const { return port_; }
    net::Ipv4Address address() const;

    bool send_to(const net::Ipv4Address& to, const std::vector<uint8_t>& bytes) const;
    template <class Bytes>
    bool send_to(const net::Ipv4Address& to, const Bytes& bytes) const {
        return send_to(to, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // The next datagram within timeout_ms, or nothing.
    std::optional<Datagram> receive(int timeout_ms) const;

private:
    std::string ip_;
    uint16_t port_ = 0;
    net::Socket sock_ = net::kInvalidSocket;
};

}  // namespace tw::test
