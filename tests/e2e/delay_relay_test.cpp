// The delaying relay between a receiver and a sender: the subscription and its
// answer pass, the sender's AUDIO reaches the receiver's own audio port late
// and out of order but whole, and nothing else comes through the audio path.
#include "tests/support/delay_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "tests/support/udp_peer.hpp"

namespace tw::test {
namespace {

std::vector<uint8_t> header(uint8_t type, uint32_t sequence, uint16_t last_field) {
    std::vector<uint8_t> d(20, 0);
    d[0] = 'T', d[1] = 'W', d[2] = 'H', d[3] = 'L', d[4] = 1, d[5] = type;
    d[12] = static_cast<uint8_t>(sequence >> 24), d[13] = static_cast<uint8_t>(sequence >> 16);
    d[14] = static_cast<uint8_t>(sequence >> 8), d[15] = static_cast<uint8_t>(sequence);
    d[18] = static_cast<uint8_t>(last_field >> 8), d[19] = static_cast<uint8_t>(last_field);
    return d;
}

uint16_t last_field(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[18] << 8 | d[19]); }
uint32_t sequence(const std::vector<uint8_t>& d) {
    return uint32_t{d[12]} << 24 | uint32_t{d[13]} << 16 | uint32_t{d[14]} << 8 | d[15];
}

TEST(DelayRelay, PassesTheSubscriptionAndDelaysAndReordersTheAudio) {
    UdpPeer sender_control, sender_audio, receiver_control, receiver_audio;
    DelayRelay relay("127.0.0.1", "127.0.0.1", sender_control.port(), 30);
    ASSERT_TRUE(relay.ok());
    const net::Ipv4Address relay_at = net::make_address(ipv4("127.0.0.1"), relay.port());

    // SUBSCRIBE: the audio port becomes one of the relay's, the rest is unchanged.
    const auto subscribe = header(2, 0, receiver_audio.port());
    ASSERT_TRUE(receiver_control.send_to(relay_at, subscribe));
    auto at_sender = sender_control.receive(2000);
    ASSERT_TRUE(at_sender);
    const uint16_t relay_audio_port = last_field(at_sender->bytes);
    EXPECT_NE(relay_audio_port, receiver_audio.port());
    EXPECT_TRUE(std::equal(subscribe.begin(), subscribe.begin() + 18, at_sender->bytes.begin()));

    // A second SUBSCRIBE for the same audio port (the keepalive from another socket) gets the same stand-in.
    UdpPeer receiver_heartbeat;
    ASSERT_TRUE(receiver_heartbeat.send_to(relay_at, subscribe));
    auto again = sender_control.receive(2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(last_field(again->bytes), relay_audio_port);

    // SUBSCRIBE_ACK goes back to the socket that subscribed, at once.
    const auto ack = header(3, 0, 0);
    ASSERT_TRUE(sender_control.send_to(at_sender->from, ack));
    auto ack_back = receiver_control.receive(2000);
    ASSERT_TRUE(ack_back);
    EXPECT_EQ(ack_back->bytes, ack);

    // AUDIO, one every millisecond: every datagram arrives, some out of order, spread over the delay.
    const net::Ipv4Address relay_audio = net::make_address(ipv4("127.0.0.1"), relay_audio_port);
    constexpr uint32_t kCount = 400;
    std::multiset<uint32_t> arrived;
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < kCount; ++i) {
        auto audio = header(1, i, 8);
        audio.resize(28, static_cast<uint8_t>(i));
        sender_audio.send_to(relay_audio, audio);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (auto d = receiver_audio.receive(0)) order.push_back(sequence(d->bytes));
    }
    auto take = [&](const Datagram& d) {
        EXPECT_EQ(d.bytes.size(), 28u);
        EXPECT_EQ(d.bytes.back(), static_cast<uint8_t>(sequence(d.bytes)));
        order.push_back(sequence(d.bytes));
    };
    // The rest, however long a loaded machine holds the relay back; then a
    // moment longer for any extra.
    while (order.size() < kCount) {
        auto d = receiver_audio.receive(10000);
        if (!d) break;
        take(*d);
    }
    while (auto d = receiver_audio.receive(300)) take(*d);
    ASSERT_EQ(order.size(), kCount);
    EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()).size(), kCount) << "each one once";
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(relay.audio_relayed(), kCount);
    EXPECT_GT(relay.audio_reordered(), kCount / 10);

    // What is not AUDIO does not come through the audio path.
    sender_audio.send_to(relay_audio, header(3, 0, 0));
    EXPECT_FALSE(receiver_audio.receive(200));
}

}  // namespace
}  // namespace tw::test
