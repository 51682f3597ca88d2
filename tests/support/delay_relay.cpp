#include "tests/support/delay_relay.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace tw::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAudio = 1;
constexpr uint8_t kSubscribe = 2;

bool is_type(const uint8_t* d, size_t n, uint8_t type) {
    return n >= 20 && std::memcmp(d, "TWHL", 4) == 0 && d[5] == type;
}

uint32_t sequence_of(const uint8_t* d) {
    return (uint32_t{d[12]} << 24) | (uint32_t{d[13]} << 16) | (uint32_t{d[14]} << 8) | d[15];
}

net::Socket open_bound(uint32_t ip_be) {
    net::Socket s = net::open_udp();
    if (s != net::kInvalidSocket && !net::bind_socket(s, ip_be, 0, false)) net::close_socket(s);
    return s;
}

}  // namespace

struct DelayRelay::Link {
    net::Socket sock = net::kInvalidSocket;
    net::Ipv4Address receiver{};  // the receiver's own audio address
    uint16_t port_be = 0;         // the relay's port that stands in for it
    bool any_sent = false;
    uint32_t highest_sent = 0;
};

DelayRelay::DelayRelay(const std::string& listen_ip, const std::string& sender_ip, uint16_t sender_port,
                       int max_delay_ms)
    : max_delay_ms_(max_delay_ms) {
    uint32_t sender_ip_be = 0;
    if (!net::parse_ipv4(listen_ip, listen_ip_be_) || !net::parse_ipv4(sender_ip, sender_ip_be)) return;
    sender_ = net::make_address(sender_ip_be, sender_port);
    listen_ = open_bound(listen_ip_be_);
    if (listen_ == net::kInvalidSocket) return;
    port_ = net::local_port(listen_);
    thread_ = std::thread([this] { run(); });
}

DelayRelay::~DelayRelay() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    net::close_socket(listen_);
    for (auto& [key, s] : upstream_) net::close_socket(s);
    for (auto& l : links_) net::close_socket(l->sock);
}

DelayRelay::Link& DelayRelay::audio_link(uint32_t receiver_ip_be, uint16_t audio_port_be) {
    for (auto& l : links_) {
        if (l->receiver.ip_be == receiver_ip_be && l->receiver.port_be == audio_port_be) return *l;
    }
    auto l = std::make_unique<Link>();
    l->sock = open_bound(listen_ip_be_);
    l->receiver = {receiver_ip_be, audio_port_be};
    l->port_be = net::host_to_net16(net::local_port(l->sock));
    links_.push_back(std::move(l));
    return *links_.back();
}

net::Socket DelayRelay::upstream_for(const net::Ipv4Address& receiver) {
    auto key = std::make_pair(receiver.ip_be, receiver.port_be);
    auto it = upstream_.find(key);
    if (it == upstream_.end()) it = upstream_.emplace(key, open_bound(listen_ip_be_)).first;
    return it->second;
}

void DelayRelay::run() {
    struct Pending {
        Link* link;
        std::vector<uint8_t> bytes;
    };
    std::multimap<Clock::time_point, Pending> queue;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, max_delay_ms_ * 1000);
    std::vector<uint8_t> buf(65536);

    while (running_) {
        // Everything due leaves first, in order of its due time.
        const auto now = Clock::now();
        while (!queue.empty() && queue.begin()->first <= now) {
            Pending& p = queue.begin()->second;
            net::send_datagram(p.link->sock, p.bytes.data(), p.bytes.size(), p.link->receiver);
            const uint32_t seq = sequence_of(p.bytes.data());
            if (p.link->any_sent && seq < p.link->highest_sent) ++audio_reordered_;
            p.link->highest_sent = p.link->any_sent ? std::max(p.link->highest_sent, seq) : seq;
            p.link->any_sent = true;
            ++audio_relayed_;
            queue.erase(queue.begin());
        }

        // Sockets: the listening one, one per receiver socket, one per audio link.
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        std::vector<std::pair<uint32_t, uint16_t>> upstream_keys;
        for (auto& [key, s] : upstream_) {
            fds.push_back({s, POLLIN, 0});
            upstream_keys.push_back(key);
        }
        for (auto& l : links_) fds.push_back({l->sock, POLLIN, 0});
        int timeout_ms = 20;
        if (!queue.empty()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(queue.begin()->first - Clock::now());
            timeout_ms = std::clamp(static_cast<int>(wait.count()), 0, 20);
        }
        if (poll(fds.data(), fds.size(), timeout_ms) <= 0) continue;

        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            net::RecvResult r = net::recv_datagram(fds[i].fd, buf.data(), buf.size());
            if (r.status != net::RecvStatus::ok) continue;
            uint8_t* d = buf.data();
            if (i == 0) {
                // From a receiver: a SUBSCRIBE names the relay's audio socket instead of its own.
                if (is_type(d, r.size, kSubscribe)) {
                    uint16_t audio_port_be = 0;
                    std::memcpy(&audio_port_be, d + 18, 2);
                    if (audio_port_be == 0) audio_port_be = sender_.port_be;
                    const Link& link = audio_link(r.from.ip_be, audio_port_be);
                    std::memcpy(d + 18, &link.port_be, 2);
                }
                net::send_datagram(upstream_for(r.from), d, r.size, sender_);
            } else if (i <= upstream_keys.size()) {
                const auto& key = upstream_keys[i - 1];
                net::send_datagram(listen_, d, r.size, {key.first, key.second});
            } else {
                Link* link = links_[i - 1 - upstream_keys.size()].get();
                if (!is_type(d, r.size, kAudio)) continue;
                const auto due = Clock::now() + std::chrono::microseconds(delay_us(random));
                queue.emplace(due, Pending{link, std::vector<uint8_t>(d, d + r.size)});
            }
        }
    }
}

}  // namespace tw::test
