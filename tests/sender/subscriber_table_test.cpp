#include "sender/subscriber_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tw {
namespace {

net::Ipv4Address addr(uint32_t host_ip, uint16_t port) { return net::make_address(net::host_to_net32(host_ip), port); }

TEST(SubscribeKey, RequestedPortOrStreamPort) {
    const net::Ipv4Address from = addr(0x7F000001, 51000);  // the source port plays no part
    EXPECT_EQ(subscribe_key(from, 6000, 4464), addr(0x7F000001, 6000));
    EXPECT_EQ(subscribe_key(from, 0, 4464), addr(0x7F000001, 4464));
}

TEST(SubscriberTable, SlotsRefreshAndFullTable) {
    SubscriberTable t;
    for (int i = 0; i < kMaxSubscribers; ++i) EXPECT_EQ(t.subscribe(addr(0x0A000001 + i, 5000), 0), i + 1);
    EXPECT_EQ(t.subscribe(addr(0x0A000001, 5000), 10), 1);  // refresh keeps the slot
    EXPECT_EQ(t.subscribe(addr(0x0A000001, 5001), 10), 0);  // same host, other port: a new receiver
    EXPECT_EQ(t.subscriber_count, kMaxSubscribers);
    EXPECT_EQ(t.subscriber_last_seen_ms[0], 10);
    net::Ipv4Address out[kMaxSubscribers];
    int sockets[kMaxSubscribers];
    ASSERT_EQ(t.copy_addresses(out, sockets), kMaxSubscribers);
    EXPECT_EQ(out[9], addr(0x0A00000A, 5000));
    EXPECT_EQ(sockets[9], 9);
}

TEST(SubscriberTable, ExpiryBoundaryAndMoves) {
    // Entries last seen at these times, expired at 3001: more than 3000 ms
    // silent goes, exactly 3000 stays; the last entry fills each freed slot.
    SubscriberTable t;
    const int64_t seen[] = {0, 1, 0, 5, 0};
    for (int i = 0; i < 5; ++i) t.subscribe(addr(0x0A000001 + i, 5000), seen[i]);
    EXPECT_FALSE(t.expire(3000));
    EXPECT_EQ(t.subscriber_count, 5);
    EXPECT_TRUE(t.expire(3001));
    ASSERT_EQ(t.subscriber_count, 2);
    EXPECT_EQ(t.subscriber_addr[0], addr(0x0A000004, 5000));
    EXPECT_EQ(t.subscriber_addr[1], addr(0x0A000002, 5000));
    // A refresh now reports the moved entry's new slot.
    EXPECT_EQ(t.subscribe(addr(0x0A000004, 5000), 3001), 1);
    EXPECT_TRUE(t.expire(4002));
    EXPECT_EQ(t.subscriber_count, 1);
    EXPECT_FALSE(t.expire(6001));
    EXPECT_TRUE(t.expire(6002));
    EXPECT_EQ(t.subscriber_count, 0);
}

// An entry sends from one socket for as long as it stays; a new one takes the
// socket left longest ago, not one that a receiver out of reach just left full.
TEST(SubscriberTable, SocketsStayWithTheirEntries) {
    SubscriberTable t;
    for (int i = 0; i < 4; ++i) t.subscribe(addr(0x0A000001 + i, 5000), i == 1 ? 0 : 100);
    EXPECT_TRUE(t.expire(3001));
    net::Ipv4Address out[kMaxSubscribers];
    int sockets[kMaxSubscribers];
    ASSERT_EQ(t.copy_addresses(out, sockets), 3);
    EXPECT_EQ(out[1], addr(0x0A000004, 5000));  // moved into the freed slot, with its socket
    EXPECT_EQ(sockets[1], 3);
    for (int i = 0; i < 7; ++i) t.subscribe(addr(0x0A000011 + i, 5000), 3001);
    ASSERT_EQ(t.copy_addresses(out, sockets), kMaxSubscribers);
    const int want[kMaxSubscribers] = {0, 3, 2, 4, 5, 6, 7, 8, 9, 1};
    for (int i = 0; i < kMaxSubscribers; ++i) EXPECT_EQ(sockets[i], want[i]) << "slot " << i + 1;

    // Under any mix of arrivals and expiries: no two entries share a socket,
    // and none changes socket while it stays.
    std::map<uint32_t, int> socket_of;  // by address
    uint32_t state = 12345;
    for (int64_t now = 3002; now < 3002 + 20000; now += 250) {
        state = state * 1103515245u + 12345u;
        const uint32_t host = 0x0A000100 + (state >> 16) % 16;
        if (t.subscribe(addr(host, 5000), now) == 0) {
            EXPECT_EQ(t.subscriber_count, kMaxSubscribers);
        }
        t.expire(now);
        const int n = t.copy_addresses(out, sockets);
        std::map<uint32_t, int> now_of;
        std::set<int> used;
        for (int i = 0; i < n; ++i) {
            const uint32_t ip = out[i].ip_be;
            now_of[ip] = sockets[i];
            EXPECT_TRUE(used.insert(sockets[i]).second) << "socket " << sockets[i] << " twice at " << now;
            if (socket_of.count(ip)) {
                EXPECT_EQ(socket_of[ip], sockets[i]) << "moved at " << now;
            }
        }
        socket_of = now_of;
    }
}

}  // namespace
}  // namespace tw
