#pragma once
// A UDP socket on a loopback address, by default with an ephemeral port: the
// far end of a test (a fake hub, a fake sender, a stranger), or the near end
// where code under test wants a socket handle.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"

namespace tw::test {

struct Datagram {
    std::vector<uint8_t> bytes;
    net::Ipv4Address from{};
    // When the kernel took it in (wall clock): how a sender paced its
    // datagrams, whenever a loaded test thread got round to reading them.
    std::chrono::system_clock::time_point arrived{};
};

class UdpPeer {
public:
    explicit UdpPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0);

    const std::string& ip() const { return ip_; }
    uint16_t port() const { return port_; }
    net::Ipv4Address address() const;
    net::Socket sock() const { return socket_.sock; }
    const SocketHandle& handle() const { return socket_; }

    bool send_to(const net::Ipv4Address& to, const std::vector<uint8_t>& bytes) const;
    template <class Bytes>
    bool send_to(const net::Ipv4Address& to, const Bytes& bytes) const {
        return send_to(to, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    // The next datagram within timeout_ms, or nothing.
    std::optional<Datagram> receive(int timeout_ms) const;
    // Discards everything queued now.
    void drain() const;
    // Closes the socket: datagrams to its port are then refused.
    void close() { net::close_socket(socket_.sock); }

private:
    std::string ip_;
    uint16_t port_ = 0;
    SocketHandle socket_;
};

// The network-order address of dotted text (0 when it does not parse).
uint32_t ipv4(const std::string& text);

// True when no datagram waits in the socket's receive queue.
bool receive_queue_empty(net::Socket s);

}  // namespace tw::test
