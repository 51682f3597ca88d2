#pragma once
// A small UDP relay that stands between receivers and one sender and holds
// each AUDIO datagram back for a random 0 to max_delay_ms, so the audio
// arrives late and out of order. Receivers subscribe to the relay as if it
// were the sender; the relay rewrites the audio port of each SUBSCRIBE to one
// of its own sockets, so the sender's AUDIO comes to the relay, which passes
// it on to the receiver's real audio port. Everything else passes at once.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/platform/net.hpp"

namespace tw::test {

class DelayRelay {
public:
    DelayRelay(const std::string& listen_ip, const std::string& sender_ip, uint16_t sender_port, int max_delay_ms = 30);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    bool ok() const { return listen_ != net::kInvalidSocket; }
    // Where receivers send their SUBSCRIBE.
    uint16_t port() const { return port_; }
    // AUDIO datagrams passed on, and those of them that left after one with a
    // higher sequence number for the same receiver.
    uint64_t audio_relayed() const { return audio_relayed_; }
    uint64_t audio_reordered() const { return audio_reordered_; }

private:
    struct Link;
    void run();
    Link& audio_link(uint32_t receiver_ip_be, uint16_t audio_port_be);
    net::Socket upstream_for(const net::Ipv4Address& receiver);

    net::Ipv4Address sender_{};
    int max_delay_ms_;
    net::Socket listen_ = net::kInvalidSocket;
    uint16_t port_ = 0;
    uint32_t listen_ip_be_ = 0;
    // One socket towards the sender per receiver socket (SUBSCRIBE_ACK finds its way back).
    std::map<std::pair<uint32_t, uint16_t>, net::Socket> upstream_;
    // One audio socket per receiver audio port.
    std::vector<std::unique_ptr<Link>> links_;
    std::atomic<uint64_t> audio_relayed_{0}, audio_reordered_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace tw::test
