#pragma once
// The sender's table of subscribed receivers: pure bookkeeping, no sockets and
// no lock (the stream server guards it).
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/platform/net.hpp"

namespace tw {

inline constexpr int kMaxSubscribers = 10;
inline constexpr int64_t kSubscriberExpiryMs = 3000;

// Where a SUBSCRIBE asks for its audio: the datagram's source address with the
// port it names, or the sender's own stream port when it names 0. The source
// port plays no part.
net::Ipv4Address subscribe_key(const net::Ipv4Address& from, uint16_t requested_port, uint16_t stream_port);

constexpr std::array<int, kMaxSubscribers> sockets_in_order() {
    std::array<int, kMaxSubscribers> a{};
    for (int i = 0; i < kMaxSubscribers; ++i) a[static_cast<size_t>(i)] = i;
    return a;
}

struct SubscriberTable {
    std::array<net::Ipv4Address, kMaxSubscribers> subscriber_addr{};
    std::array<int64_t, kMaxSubscribers> subscriber_last_seen_ms{};
    // The audio socket (0 to kMaxSubscribers - 1) that each entry's datagrams
    // leave from, kept while the entry stays. Past the entries: the free ones,
    // the one left longest ago first.
    std::array<int, kMaxSubscribers> subscriber_socket = sockets_in_order();
    int subscriber_count = 0;

    // Refreshes a known receiver or appends a new one. Returns its 1-based
    // slot, or 0 when the table is full and nothing changed.
    int subscribe(const net::Ipv4Address& key, int64_t now_ms);
    // Removes every entry silent for more than kSubscriberExpiryMs; the last
    // entry moves into a freed slot. True when anything was removed.
    bool expire(int64_t now_ms);
    // Copies the valid addresses and their sockets in table order; returns how many.
    int copy_addresses(net::Ipv4Address* out, int* sockets) const;
};

}  // namespace tw
