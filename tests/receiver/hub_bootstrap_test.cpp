#include "receiver/hub_bootstrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/udp_peer.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::UdpPeer;

const std::string kMe = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kOther = "11111111-2222-4333-8444-555555555555";

std::vector<uint8_t> assignment(const std::string& uuid, bool has_route, std::vector<RouteEntryInfo> entries) {
    return build_assignment({uuid, has_route, std::move(entries)});
}

TEST(ReadBootstrapAnswer, Table) {
    uint32_t hub_ip = 0, other_ip = 0;
    net::parse_ipv4("10.0.0.2", hub_ip);
    net::parse_ipv4("10.0.0.3", other_ip);
    const net::Ipv4Address hub = net::make_address(hub_ip, 4465);

    auto routed = assignment(kMe, true, {{"10.0.0.5", 4464}, {"10.0.0.6", 4464}});
    auto idle = assignment(kMe, true, {});
    auto five = routed;  // entry 0 is taken only when 1 <= count <= 4
    five[kHeaderSize + 36] = 5;
    auto count_without_entry = idle;  // count 1, payload 40: no entry to read
    // An entry takes 20 bytes, so a count of 1 needs a payload of 60. Trusting the count here
    // would read past the end.
    count_without_entry[kHeaderSize + 36] = 1;
    auto command = build_command({kMe, kCommandMute, 1});
    std::vector<uint8_t> not_assignment(command.begin(), command.end());
    auto cut = routed;
    // payload_len still says 40 + 2 * 20 = 80, but only 79 bytes now follow the header.
    cut.pop_back();
    auto short_payload = idle;
    put_u16(short_payload.data() + 18, 39);

    struct Row {
        const char* name;
        net::Ipv4Address from;
        std::vector<uint8_t> bytes;
        bool answer;
        std::string ip;
        uint16_t port;
    };
    const Row rows[] = {
        {"routed", hub, routed, true, "10.0.0.5", 4464},
        {"no sender", hub, idle, true, "", 0},
        {"count 5", hub, five, true, "", 0},
        {"count 1 without the entry's bytes", hub, count_without_entry, true, "", 0},
        {"another host", net::make_address(other_ip, 4465), routed, false, "", 0},
        {"the hub's host, another port", net::make_address(hub_ip, 9999), routed, false, "", 0},
        {"another receiver", hub, assignment(kOther, true, {{"10.0.0.5", 4464}}), false, "", 0},
        {"a prefix of my UUID", hub, assignment(kMe.substr(0, 30), true, {{"10.0.0.5", 4464}}), false, "", 0},
        {"a COMMAND", hub, not_assignment, false, "", 0},
        {"payload cut", hub, cut, false, "", 0},
        {"payload shorter than 40", hub, short_payload, false, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Made new for each row, so a refused datagram has to leave the defaults in place and
        // cannot pass on values from the row before.
        BootstrapResult out;
        EXPECT_EQ(read_bootstrap_answer(r.from, hub, r.bytes.data(), r.bytes.size(), kMe, out), r.answer);
        EXPECT_EQ(out.answered, r.answer);
        EXPECT_EQ(out.ip, r.ip);
        EXPECT_EQ(out.port, r.port);
    }
}

// The bootstrap binds all local addresses: only inside the private namespace.
struct BootstrapTest : ::testing::Test {
    void SetUp() override { TW_REQUIRE_PRIVATE_NETNS(); }
    UdpPeer hub;
};

TEST_F(BootstrapTest, RegistersOnceAndTakesOnlyTheHubsAnswer) {
    // A failed ASSERT in here only leaves the lambda; hub_bootstrap then runs into its 3000 ms
    // limit, and the test fails without hanging.
    std::thread fake_hub([&] {
        auto reg = hub.receive(2000);
        ASSERT_TRUE(reg);
        ASSERT_EQ(reg->bytes.size(), kRegisterSize);
        HeaderFields h = read_header(reg->bytes.data());
        EXPECT_EQ(h.type, kPacketRegister);
        EXPECT_EQ(h.payload_len, kRegisterPayload);
        RegisterInfo info;
        ASSERT_TRUE(parse_register(reg->bytes.data() + kHeaderSize, h.payload_len, info));
        EXPECT_EQ(info.role, kRoleReceiver);
        EXPECT_EQ(info.flags, 0);
        EXPECT_EQ(info.port, 0);
        EXPECT_EQ(info.uuid, kMe);
        EXPECT_EQ(info.hostname, std::string(32, 'h'));  // cut at the field's width
        EXPECT_EQ(info.name, "Kitchen");

        // Three datagrams to pass over come before the real answer: one from a different socket,
        // one for another UUID and one COMMAND. The two false addresses differ, so a wrong r.ip
        // tells which check let it through.
        UdpPeer stranger;
        stranger.send_to(reg->from, assignment(kMe, true, {{"6.6.6.6", 666}}));
        hub.send_to(reg->from, assignment(kOther, true, {{"7.7.7.7", 777}}));
        hub.send_to(reg->from, build_command({kMe, kCommandMute, 1}));
        hub.send_to(reg->from, assignment(kMe, true, {{"10.0.0.5", 4464}, {"10.0.0.6", 4464}}));
        EXPECT_FALSE(hub.receive(100)) << "one REGISTER only";
    });
    BootstrapResult r = hub_bootstrap(hub.ip(), hub.port(), kMe, std::string(40, 'h'), "Kitchen", 3000);
    fake_hub.join();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.ip, "10.0.0.5");
    EXPECT_EQ(r.port, 4464);
}

TEST_F(BootstrapTest, HubWithoutRouteAnswersIdle) {
    std::thread fake_hub([&] {
        auto reg = hub.receive(2000);
        ASSERT_TRUE(reg);
        hub.send_to(reg->from, assignment(kMe, false, {}));
    });
    BootstrapResult r = hub_bootstrap(hub.ip(), hub.port(), kMe, "studio", "Kitchen", 3000);
    fake_hub.join();
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.ip, "");
    EXPECT_EQ(r.port, 0);
}

TEST_F(BootstrapTest, TimeLimitCheckedBeforeEachReceive) {
    // Script of clock readings: the start, one check inside the limit, one at it.
    std::vector<int64_t> readings = {1000, 3999, 4000, 99999};
    std::atomic<size_t> reads{0};
    NowMs clock = [&] { return readings[std::min(reads.fetch_add(1), readings.size() - 1)]; };
    auto t0 = std::chrono::steady_clock::now();
    BootstrapResult r = hub_bootstrap(hub.ip(), hub.port(), kMe, "studio", "Kitchen", 3000, clock);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(reads.load(), 3u);
    EXPECT_GE(waited, 150ms) << "one receive of about 200 ms inside the limit";

    // On the real clock, with nobody answering.
    t0 = std::chrono::steady_clock::now();
    r = hub_bootstrap(hub.ip(), hub.port(), kMe, "studio", "Kitchen", 500);
    waited = std::chrono::steady_clock::now() - t0;
    RecordProperty("waited_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_FALSE(r.answered);
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 2000ms);
}

TEST_F(BootstrapTest, InvalidHubIpReturnsAtOnce) {
    struct Row {
        std::string ip, message;
    };
    const Row rows[] = {
        {"hub.local", "hub_bootstrap: invalid hub IP 'hub.local'\n"},
        {"10.0.0.2\x1b]0;x\x07", "hub_bootstrap: invalid hub IP '10.0.0.2?]0;x?'\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.ip));
        std::atomic<int> reads{0};
        NowMs clock = [&] { return int64_t{reads.fetch_add(1)}; };
        testing::internal::CaptureStderr();
        BootstrapResult r = hub_bootstrap(row.ip, 4465, kMe, "studio", "Kitchen", 3000, clock);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message);
        EXPECT_FALSE(r.answered);
        EXPECT_EQ(reads.load(), 0) << "no waiting";
    }
}

}  // namespace
}  // namespace tw
