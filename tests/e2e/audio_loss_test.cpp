// Random AUDIO loss on a host's input: about the asked share of AUDIO
// datagrams goes, the counters say exactly how many, and nothing else is touched;
// likewise for another type on a host's way out.
#include "tests/support/audio_loss.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/protocol/datagrams.hpp"
#include "tests/support/net_topology.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw::test {
namespace {

std::vector<uint8_t> datagram(uint8_t type, uint32_t sequence) {
    std::vector<uint8_t> d(20 + 40, 0);
    d[0] = 'T', d[1] = 'W', d[2] = 'H', d[3] = 'L', d[4] = 1, d[5] = type;
    d[12] = static_cast<uint8_t>(sequence >> 24), d[13] = static_cast<uint8_t>(sequence >> 16);
    d[14] = static_cast<uint8_t>(sequence >> 8), d[15] = static_cast<uint8_t>(sequence);
    return d;
}

// Sends `count` datagrams of `type` from one host to another at a pace the
// receiving socket keeps up with; how many arrived. Those still on their way
// are waited for until every one is in or among the `dropped()`, then a
// moment longer for any extra.
size_t send_and_count(
    const NetHost& from, const UdpPeer& to, uint8_t type, uint32_t count,
    const std::function<uint64_t()>& dropped = [] { return uint64_t{0}; }) {
    size_t arrived = 0;
    run_in(from, [&] {
        UdpPeer out(from.ip);
        for (uint32_t i = 0; i < count; ++i) {
            out.send_to(to.address(), datagram(type, i));
            while (to.receive(0)) ++arrived;
        }
    });
    wait_until(
        [&] {
            while (to.receive(0)) ++arrived;
            return arrived + dropped() >= count;
        },
        10000, 20);  // each look at the drops runs nft
    while (to.receive(300)) ++arrived;
    return arrived;
}

// A sender and a receiver host on one bridge, with a socket on the receiver.
class LossBetweenTwoHosts : public FreshNetnsTest {
protected:
    std::unique_ptr<NetTopology> lan;
    const NetHost* sender = nullptr;
    const NetHost* receiver = nullptr;
    std::optional<UdpPeer> in;

    void SetUp() override {
        FreshNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lan = std::make_unique<NetTopology>();
        sender = lan->add_host("sender");
        receiver = lan->add_host("receiver");
        ASSERT_TRUE(sender && receiver);
        run_in(*receiver, [&] { in.emplace(receiver->ip); });
    }
};

TEST_F(LossBetweenTwoHosts, AudioLossDropsTheAskedShareOfAudioOnlyAndCountsIt) {
    std::unique_ptr<AudioLoss> loss;
    run_in(*receiver, [&] { loss = std::make_unique<AudioLoss>(5); });
    ASSERT_TRUE(loss->ok());

    constexpr uint32_t kCount = 4000;
    const size_t audio = send_and_count(*sender, *in, 1, kCount, [&] { return loss->dropped(); });
    EXPECT_EQ(loss->seen(), kCount);
    EXPECT_EQ(audio + loss->dropped(), kCount) << "every drop is counted, nothing else is lost";
    // 5% of 4000 is 200 with a standard deviation of about 14.
    EXPECT_GT(loss->dropped(), 130u);
    EXPECT_LT(loss->dropped(), 270u);

    for (uint8_t type : {uint8_t{2}, uint8_t{3}, uint8_t{0x11}, uint8_t{0x12}}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(send_and_count(*sender, *in, type, 300), 300u);
    }
    EXPECT_EQ(loss->seen(), kCount);

    // Gone with its owner: nothing is dropped any more.
    run_in(*receiver, [&] { loss.reset(); });
    EXPECT_EQ(send_and_count(*sender, *in, 1, 500), 500u);
}

// The same rule for another type, on the way out of a host: with 0 % it
// counts what leaves, with 100 % nothing of that type leaves.
TEST_F(LossBetweenTwoHosts, DatagramLossCountsAndDropsOneTypeOnTheWayOut) {
    for (int percent : {0, 100}) {
        SCOPED_TRACE(percent);
        std::unique_ptr<DatagramLoss> loss;
        run_in(*sender,
               [&] { loss = std::make_unique<DatagramLoss>(kPacketRegister, percent, DatagramLoss::Hook::output); });
        ASSERT_TRUE(loss->ok());
        EXPECT_EQ(send_and_count(*sender, *in, kPacketRegister, 200, [&] { return loss->dropped(); }),
                  percent == 0 ? 200u : 0u);
        EXPECT_EQ(send_and_count(*sender, *in, kPacketStatus, 200), 200u);
        EXPECT_EQ(loss->seen(), 200u);
        EXPECT_EQ(loss->dropped(), percent == 0 ? 0u : 200u);
        run_in(*sender, [&] { loss.reset(); });
    }
}

}  // namespace
}  // namespace tw::test
