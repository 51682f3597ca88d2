#include "common/reporter/hub_reporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::Datagram;
using test::UdpPeer;

const std::string kUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// The type is byte 5 of the header; a datagram shorter than the header gives 0 instead of a read
// past its end.
uint8_t type_of(const Datagram& d) { return d.bytes.size() >= kHeaderSize ? d.bytes[5] : 0; }

// The fake hub's next datagram, which must be of `type`.
Datagram expect_next(const UdpPeer& hub, uint8_t type, int timeout_ms = 2000) {
    auto d = hub.receive(timeout_ms);
    if (!d) {
        ADD_FAILURE() << "no datagram, wanted type " << int(type);
        return {};
    }
    EXPECT_EQ(type_of(*d), type);
    return *d;
}

// Waits up to `ms` of real time, whatever the manual clock says. The text after << is built only
// on failure, so `*d` is not touched when nothing came.
void expect_silence(const UdpPeer& hub, int ms) {
    auto d = hub.receive(ms);
    EXPECT_FALSE(d) << "unexpected datagram of type " << int(type_of(*d));
}

std::vector<EndpointDevice> devices(int n) {
    std::vector<EndpointDevice> v;
    for (int i = 0; i < n; ++i) v.push_back({"Speakers " + std::to_string(i), 2, i == 0});
    return v;
}

HubStatusSnapshot receiver_snapshot() {
    HubStatusSnapshot s;
    s.role = 1;
    s.state = 2;
    s.sample_rate = 48000;
    s.channels = 2;
    s.current_peer_ip = "10.0.0.5";
    s.current_peer_port = 4464;
    s.peak_l = 0.25f;
    s.packets_rx = 99;
    s.muted = true;
    return s;
}

// A reporter of a plain endpoint "h"/"n" on port 1 at ip:port.
HubReporter::Settings plain_endpoint(const std::string& ip, uint16_t port,
                                     HubReporter::SnapshotFn snap = receiver_snapshot) {
    return {.hub_ip = ip,
            .hub_port = port,
            .role = 0,
            .uuid = kUuid,
            .hostname = "h",
            .name = "n",
            .port = 1,
            .snapshot_fn = std::move(snap),
            .packet_fn = nullptr};
}

// A clock moved by hand that counts how often the reporter reads it.
struct ManualClock {
    std::atomic<int64_t> ms{0};
    std::atomic<int> reads{0};
    NowMs fn() {
        return [this] {
            reads.fetch_add(1);
            return ms.load();
        };
    }
    // Sets the time and waits until the reporter's loop has read it and gone
    // round once more, so everything due at that time has been sent.
    void settle_at(int64_t t) {
        // The first read is the start time, taken after REGISTER and DEVICES.
        test::wait_until([&] { return reads.load() >= 1; }, 2500);
        ms = t;
        const int seen = reads.load();
        ASSERT_TRUE(test::wait_until([&] { return reads.load() >= seen + 2; }, 2500)) << "reporter loop stalled";
    }
};

// The reporter binds all local addresses: only inside the private namespace.
struct ReporterTest : ::testing::Test {
    // Members are constructed before SetUp runs, so this check comes after the peer exists but
    // before a test body can call start().
    void SetUp() override { TW_REQUIRE_PRIVATE_NETNS(); }

    UdpPeer hub;
    ManualClock clock;
    // Declared after the clock and so destroyed before it, while the clock function is still
    // valid.
    HubReporter reporter{clock.fn()};

    bool start(HubReporter::SnapshotFn snap = receiver_snapshot, HubReporter::PacketFn packet = nullptr) {
        return reporter.start({.hub_ip = hub.ip(),
                               .hub_port = hub.port(),
                               .role = kRoleReceiver,
                               .uuid = kUuid,
                               .hostname = "studio",
                               .name = "Kitchen",
                               .port = 50000,
                               .snapshot_fn = std::move(snap),
                               .packet_fn = std::move(packet)});
    }
};

// The start time is 1000, so STATUS is due at 1500 and the next REGISTER and DEVICES at 31000.
// Each deadline is tried 1 ms early and then on time.
TEST_F(ReporterTest, CadenceOnItsClock) {
    std::atomic<int> index{17};
    reporter.set_devices(devices(20), [&] { return index.load(); });
    clock.ms = 1000;
    ASSERT_TRUE(start());

    Datagram reg = expect_next(hub, kPacketRegister);
    ASSERT_EQ(reg.bytes.size(), kRegisterSize);
    RegisterInfo info;
    ASSERT_TRUE(parse_register(reg.bytes.data() + kHeaderSize, kRegisterPayload, info));
    EXPECT_EQ(info.role, kRoleReceiver);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.port, 50000);
    EXPECT_EQ(info.uuid, kUuid);
    EXPECT_EQ(info.hostname, "studio");
    EXPECT_EQ(info.name, "Kitchen");

    Datagram dev = expect_next(hub, kPacketDevices);
    DevicesInfo di;
    // DEVICES varies in length with its list, so the payload length comes from the header and not
    // from a constant as for REGISTER.
    ASSERT_TRUE(parse_devices(dev.bytes.data() + kHeaderSize, read_header(dev.bytes.data()).payload_len, di));
    EXPECT_EQ(di.devices.size(), 16u);
    EXPECT_EQ(di.selected, 255);  // 17 is past the 16 sent

    clock.settle_at(1499);
    expect_silence(hub, 20);
    clock.settle_at(1500);
    Datagram st = expect_next(hub, kPacketStatus);
    StatusInfo si;
    ASSERT_TRUE(parse_status(st.bytes.data() + kHeaderSize, kStatusPayload, si));
    EXPECT_EQ(si.selected_device_index, 17);  // STATUS carries what DEVICES cannot
    EXPECT_EQ(si.current_peer_ip, "10.0.0.5");
    EXPECT_EQ(si.peak_l, encode_level(0.25f));
    EXPECT_TRUE(si.muted);
    EXPECT_EQ(si.packets_rx, 99u);

    // The device index is asked afresh; the list and the AAC flag go with the
    // next periodic REGISTER and DEVICES.
    index = 2;
    reporter.aac_available = true;
    reporter.set_devices(devices(3), [&] { return index.load(); });
    // The jump from 1500 spans 58 full STATUS periods, yet one STATUS is expected: missed periods
    // are not made up. REGISTER is still 1 ms away.
    clock.settle_at(30999);
    st = expect_next(hub, kPacketStatus);
    ASSERT_TRUE(parse_status(st.bytes.data() + kHeaderSize, kStatusPayload, si));
    EXPECT_EQ(si.selected_device_index, 2);
    expect_silence(hub, 20);
    // STATUS counts from its last sending, at 30999. Were it tied to a 500 ms grid from the start,
    // one would be due at 31000 too and would turn up among these datagrams.
    clock.settle_at(31000);
    reg = expect_next(hub, kPacketRegister);
    ASSERT_TRUE(parse_register(reg.bytes.data() + kHeaderSize, kRegisterPayload, info));
    EXPECT_EQ(info.flags, kRegisterFlagAac);
    dev = expect_next(hub, kPacketDevices);
    ASSERT_TRUE(parse_devices(dev.bytes.data() + kHeaderSize, read_header(dev.bytes.data()).payload_len, di));
    EXPECT_EQ(di.devices.size(), 3u);
    EXPECT_EQ(di.selected, 2);
    clock.settle_at(31498);  // 499 ms after the last STATUS
    expect_silence(hub, 20);
    // The device callback refers to the local `index` while the reporter belongs to the fixture,
    // so the reporter has to stop before this body ends.
    reporter.stop();
}

TEST_F(ReporterTest, NoSnapshotNoStatusAndNoDevicesNoDevicesDatagram) {
    ASSERT_TRUE(start(nullptr));
    expect_next(hub, kPacketRegister);
    for (int64_t t : {500, 1000, 1500}) {
        clock.settle_at(t);
        expect_silence(hub, 20);
    }
    // The repeated REGISTER shows that the reporter was still sending, so the silence before it
    // came from the missing snapshot and device list.
    clock.settle_at(30000);
    expect_next(hub, kPacketRegister);
    expect_silence(hub, 20);
}

TEST_F(ReporterTest, RealClockStatusAboutEveryHalfSecond) {
    HubReporter real;  // steady clock
    reporter.stop();
    ASSERT_TRUE(real.start({.hub_ip = hub.ip(),
                            .hub_port = hub.port(),
                            .role = kRoleSender,
                            .uuid = kUuid,
                            .hostname = "studio",
                            .name = "Desk",
                            .port = 4464,
                            .snapshot_fn = receiver_snapshot,
                            .packet_fn = nullptr}));
    expect_next(hub, kPacketRegister);
    auto t0 = std::chrono::steady_clock::now();
    expect_next(hub, kPacketStatus);
    auto t1 = std::chrono::steady_clock::now();
    expect_next(hub, kPacketStatus);
    auto t2 = std::chrono::steady_clock::now();
    // Lower bounds only: the timers can be late, never early.
    EXPECT_GE(t1 - t0, 450ms);
    EXPECT_GE(t2 - t1, 450ms);
    real.stop();
}

struct Received {
    std::mutex m;
    std::vector<std::pair<uint8_t, size_t>> got;  // type, payload length
    HubReporter::PacketFn handler() {
        return [this](const TWPacketHeader& h, const uint8_t* payload, size_t len) {
            // Header and payload must lie in one buffer, the payload directly behind the header.
            EXPECT_EQ(payload, reinterpret_cast<const uint8_t*>(&h) + kHeaderSize);
            std::lock_guard<std::mutex> lock(m);
            got.emplace_back(h.type, len);
        };
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m);
        return got.size();
    }
};

TEST_F(ReporterTest, HandsOnlyTheHubsWholeDatagramsToTheOwner) {
    Received rx;
    ASSERT_TRUE(start(receiver_snapshot, rx.handler()));
    Datagram reg = expect_next(hub, kPacketRegister);
    const net::Ipv4Address reporter_addr = reg.from;

    auto ack = build_subscribe_ack(2, 48000, 1);
    std::vector<uint8_t> whole(ack.begin(), ack.end());
    std::vector<uint8_t> nineteen(whole.begin(), whole.end() - 1);
    std::vector<uint8_t> bad_magic = whole;
    bad_magic[3] = 'X';
    auto cmd = build_command({kUuid, kCommandMute, 1});
    std::vector<uint8_t> cut(cmd.begin(), cmd.end() - 1);

    // A stranger on this host and one on another address, both with a valid datagram.
    UdpPeer same_host_other_port;
    UdpPeer other_host("127.0.0.2");
    same_host_other_port.send_to(reporter_addr, cmd);
    other_host.send_to(reporter_addr, cmd);
    hub.send_to(reporter_addr, nineteen);
    hub.send_to(reporter_addr, bad_magic);
    hub.send_to(reporter_addr, cut);
    hub.send_to(reporter_addr, whole);  // a SUBSCRIBE_ACK: the reporter does not judge types
    hub.send_to(reporter_addr, cmd);

    test::wait_until([&] { return rx.size() >= 2; }, 2000);
    std::this_thread::sleep_for(150ms);  // anything wrongly passed would be in by now
    std::lock_guard<std::mutex> lock(rx.m);
    ASSERT_EQ(rx.got.size(), 2u);
    EXPECT_EQ(rx.got[0], std::make_pair(uint8_t{kPacketSubscribeAck}, size_t{0}));
    EXPECT_EQ(rx.got[1], std::make_pair(uint8_t{kPacketCommand}, kCommandPayload));
}

TEST_F(ReporterTest, StartFailuresAndRestart) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reporter.start(plain_endpoint("hub.example", 4465)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hub_reporter: bad hub IP 'hub.example'\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reporter.start(plain_endpoint("hub\x1b[2J\r", 4465)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hub_reporter: bad hub IP 'hub?[2J?'\n") << "shown as text";
    expect_silence(hub, 100);

    ASSERT_TRUE(start());
    expect_next(hub, kPacketRegister);
    UdpPeer other;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reporter.start(plain_endpoint(other.ip(), other.port())));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    clock.settle_at(500);
    expect_next(hub, kPacketStatus);  // still reporting to the first hub
    expect_silence(other, 20);

    reporter.stop();
    reporter.stop();
    clock.ms = 0;
    ASSERT_TRUE(reporter.start(plain_endpoint(other.ip(), other.port(), nullptr)));
    expect_next(other, kPacketRegister);
}

TEST(HubReporter, StopIsPromptAndIdempotent) {
    TW_REQUIRE_PRIVATE_NETNS();
    HubReporter never_started;
    never_started.stop();
    never_started.stop();

    uint16_t closed_port;
    {
        UdpPeer gone;
        closed_port = gone.port();
    }
    HubReporter r;  // nobody listens: it keeps sending and still stops at once
    ASSERT_TRUE(r.start(plain_endpoint("127.0.0.1", closed_port)));
    std::this_thread::sleep_for(150ms);
    auto t0 = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    r.stop();
}

}  // namespace
}  // namespace tw
