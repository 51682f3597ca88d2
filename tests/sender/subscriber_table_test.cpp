#include "sender/subscriber_table.hpp"

#include <gtest/gtest.h>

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
    ASSERT_EQ(t.copy_addresses(out), kMaxSubscribers);
    EXPECT_EQ(out[9], addr(0x0A00000A, 5000));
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

}  // namespace
}  // namespace tw
