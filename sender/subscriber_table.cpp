#include "sender/subscriber_table.hpp"

namespace tw {

net::Ipv4Address subscribe_key(const net::Ipv4Address& from, uint16_t requested_port, uint16_t stream_port) {
    return net::make_address(from.ip_be, requested_port != 0 ? requested_port : stream_port);
}

int SubscriberTable::subscribe(const net::Ipv4Address& key, int64_t now_ms) {
    for (int i = 0; i < subscriber_count; ++i) {
        if (subscriber_addr[i] == key) {
            subscriber_last_seen_ms[i] = now_ms;
            return i + 1;
        }
    }
    if (subscriber_count >= kMaxSubscribers) return 0;
    subscriber_addr[subscriber_count] = key;
    subscriber_last_seen_ms[subscriber_count] = now_ms;
    return ++subscriber_count;
}

bool SubscriberTable::expire(int64_t now_ms) {
    bool removed = false;
    // Downwards, so the entry moved into a freed slot has already been looked at.
    for (int i = subscriber_count - 1; i >= 0; --i) {
        if (now_ms - subscriber_last_seen_ms[i] > kSubscriberExpiryMs) {
            const int last = subscriber_count - 1;
            const int freed = subscriber_socket[i];
            subscriber_addr[i] = subscriber_addr[last];
            subscriber_last_seen_ms[i] = subscriber_last_seen_ms[last];
            subscriber_socket[i] = subscriber_socket[last];
            // The freed socket goes last: datagrams for an address that never
            // answered may hold its send buffer for seconds yet.
            for (int j = last; j + 1 < kMaxSubscribers; ++j) subscriber_socket[j] = subscriber_socket[j + 1];
            subscriber_socket[kMaxSubscribers - 1] = freed;
            --subscriber_count;
            removed = true;
        }
    }
    return removed;
}

int SubscriberTable::copy_addresses(net::Ipv4Address* out, int* sockets) const {
    for (int i = 0; i < subscriber_count; ++i) {
        out[i] = subscriber_addr[i];
        sockets[i] = subscriber_socket[i];
    }
    return subscriber_count;
}

}  // namespace tw
