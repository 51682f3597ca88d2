#include "receiver/sender_link.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using test::ms_between;
using test::UdpPeer;
// Datagrams are timed by their arrival in the kernel, on its wall clock.
using Clock = std::chrono::system_clock;

// The builders return fixed-size arrays; a vector can be shortened, edited and compared directly
// with received bytes.
std::vector<uint8_t> as_vector(const std::array<uint8_t, kHeaderSize>& a) { return {a.begin(), a.end()}; }

std::vector<uint8_t> ack(uint8_t channels, uint32_t rate, uint16_t slot) {
    return as_vector(build_subscribe_ack(channels, rate, slot));
}

// Zero rate and zero channels are replaced before the range check, which is why rate 0 is accepted
// although it lies below the lowest rate of 8000. Slot 0 is still a valid answer here: the format
// is taken and the caller sees the slot.
TEST(SubscribeAck, TakesTheFormatWithDefaultsAndRefusesInsaneOnes) {
    struct Row {
        const char* name;
        std::vector<uint8_t> datagram;
        bool taken;
        StreamFormat format;
    };
    // Takes the datagram by value, so good stays intact for the other rows. Byte 0 belongs to the
    // magic, byte 4 is the version and byte 5 the type.
    auto edited = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
        d[at] = v;
        return d;
    };
    const std::vector<uint8_t> good = ack(2, 44100, 3);
    const Row rows[] = {
        {"plain", good, true, {44100, 2, 3}},
        {"rate 0 and channels 0 become 48000 Hz stereo", ack(0, 0, 1), true, {48000, 2, 1}},
        {"slot 0: the sender's table is full", ack(1, 22050, 0), true, {22050, 1, 0}},
        {"the version is not checked", edited(good, 4, 7), true, {44100, 2, 3}},
        {"lowest rate", ack(1, kMinStreamRate, 1), true, {8000, 1, 1}},
        {"highest rate, most channels", ack(kMaxStreamChannels, kMaxStreamRate, 1), true, {384000, 32, 1}},
        {"19 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), false, {}},
        {"AUDIO is no answer", edited(good, 5, kPacketAudio), false, {}},
        {"foreign magic", edited(good, 0, 'X'), false, {}},
        {"rate that would make the ring size 0", ack(2, 0x80000000u, 1), false, {}},
        {"huge rate", ack(2, 0xFFFFFFFFu, 1), false, {}},
        {"rate below the range", ack(2, kMinStreamRate - 1, 1), false, {}},
        {"rate above the range", ack(2, kMaxStreamRate + 1, 1), false, {}},
        {"too many channels", ack(kMaxStreamChannels + 1, 48000, 1), false, {}},
        {"255 channels", ack(255, 48000, 1), false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts from values that no accepted row yields, so a refused datagram that wrote even
        // one field is noticed.
        StreamFormat out{1, 1, 1};
        EXPECT_EQ(parse_subscribe_ack(r.datagram.data(), r.datagram.size(), out), r.taken);
        const StreamFormat want = r.taken ? r.format : StreamFormat{1, 1, 1};  // untouched when refused
        EXPECT_EQ(out.sample_rate, want.sample_rate);
        EXPECT_EQ(out.channels, want.channels);
        EXPECT_EQ(out.slot, want.slot);
    }
}

// A receiver's control socket connected to a fake sender.
struct HandshakeRig {
    // Connecting the socket limits it to datagrams from the fake sender and makes port-unreachable
    // reports visible to it.
    HandshakeRig() { EXPECT_TRUE(net::connect_socket(control.sock(), sender.address())); }
    UdpPeer sender;
    UdpPeer control;
    std::atomic<bool> running{true};
    StreamFormat format;
    bool subscribed = false;
    std::thread thread;

    void start(uint16_t audio_port, std::function<bool()> cancel = {}) {
        thread = std::thread([this, audio_port, cancel = std::move(cancel)] {
            subscribed = subscribe_handshake(control.sock(), audio_port, running, format, steady_now_ms, {}, cancel);
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    ~HandshakeRig() {
        running = false;
        join();
    }
};

TEST(SubscribeHandshake, RetriesPacedUntilAUsableAckArrives) {
    HandshakeRig rig;
    rig.start(40123);
    const std::vector<uint8_t> subscribe = as_vector(build_subscribe(40123));
    const std::vector<uint8_t> good = ack(1, 44100, 7);
    std::vector<uint8_t> audio = good;
    audio[5] = kPacketAudio;
    // Replies that come back at once and are no answer; the last one is.
    const std::vector<std::vector<uint8_t>> replies = {
        std::vector<uint8_t>(good.begin(), good.end() - 1),
        audio,
        ack(2, 0x80000000u, 1),
        good,
    };
    std::vector<Clock::time_point> sent_at;
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(i);
        auto got = rig.sender.receive(3000);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, subscribe);
        const net::Ipv4Address from = got->from;
        sent_at.push_back(got->arrived);
        ASSERT_TRUE(rig.sender.send_to(from, replies[i]));
        if (i + 1 < replies.size()) {
            ASSERT_TRUE(rig.sender.send_to(from, audio));  // a second one at once
        }
    }
    rig.join();
    ASSERT_TRUE(rig.subscribed);
    EXPECT_EQ(rig.format.sample_rate, 44100u);
    EXPECT_EQ(rig.format.channels, 1);
    EXPECT_EQ(rig.format.slot, 7);
    EXPECT_TRUE(rig.running.load());
    int64_t closest = 1000000;
    for (size_t i = 1; i < sent_at.size(); ++i) {
        closest = std::min(closest, ms_between(sent_at[i - 1], sent_at[i]));
        EXPECT_GE(ms_between(sent_at[i - 1], sent_at[i]), 180) << "attempt " << i << " came too soon";
    }
    ::testing::Test::RecordProperty("closest_attempts_ms", static_cast<int>(closest));
    EXPECT_FALSE(rig.sender.receive(300).has_value());  // nothing after the answer
}

TEST(SubscribeHandshake, TakesALateAckInsideTheAttempt) {
    HandshakeRig rig;
    rig.start(1);
    auto got = rig.sender.receive(3000);
    ASSERT_TRUE(got.has_value());
    const net::Ipv4Address from = got->from;
    std::vector<uint8_t> audio = ack(2, 48000, 1);
    audio[5] = kPacketAudio;
    ASSERT_TRUE(rig.sender.send_to(from, audio));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The slot differs from the 1 in the first reply, so the check below shows that the format
    // came from the late ack and not from the AUDIO datagram.
    ASSERT_TRUE(rig.sender.send_to(from, ack(2, 48000, 2)));
    rig.join();
    EXPECT_TRUE(rig.subscribed);
    EXPECT_EQ(rig.format.slot, 2);
}

// Measures the calling thread alone, and time spent blocked does not count. It therefore has to be
// called on the thread being measured, as the lambda below does.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST(SubscribeHandshake, RefusedPortDoesNotSpin) {
    // Nothing listens at the sender's port: every send comes back as "port
    // unreachable", which a connected socket reports on the next receive at once.
    UdpPeer gone;
    // The address is kept and the socket closed, which leaves a port where nobody listens.
    const net::Ipv4Address address = gone.address();
    gone.close();
    UdpPeer control;
    ASSERT_TRUE(net::connect_socket(control.sock(), address));
    std::atomic<bool> running{true};
    double cpu_ms = 0;
    // Starts as true, so the false expected below has to come from the handshake.
    bool subscribed = true;
    std::thread t([&] {
        const double start = thread_cpu_ms();
        StreamFormat f;
        subscribed = subscribe_handshake(control.sock(), 5000, running, f);
        cpu_ms = thread_cpu_ms() - start;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    running = false;
    t.join();
    EXPECT_FALSE(subscribed);
    // A loop that retried on every error without waiting would burn close to the full 1000 ms of
    // the run; a paced one needs a small fraction.
    EXPECT_LT(cpu_ms, 200.0) << "the handshake loop spun";
}

TEST(SubscribeHandshake, CancelEndsItWithoutAnAnswer) {
    HandshakeRig rig;
    rig.format = {1, 1, 1};
    std::atomic<int> asked{0};
    std::atomic<bool> cancel{false};
    rig.start(6000, [&] {
        ++asked;
        return cancel.load();
    });
    ASSERT_TRUE(rig.sender.receive(3000).has_value());
    // Asked while nothing arrives, not only when a datagram does.
    ASSERT_TRUE(test::wait_until([&] { return asked.load() >= 3; }, 10000));
    ASSERT_TRUE(rig.sender.receive(3000).has_value());  // a "no" changes nothing
    cancel = true;
    rig.join();
    EXPECT_FALSE(rig.subscribed);
    EXPECT_FALSE(rig.running.load());
    EXPECT_EQ(rig.format.sample_rate, 1u);
}

// The keepalive thread with its target, heartbeat socket and receive context.
struct KeepaliveRig {
    explicit KeepaliveRig(uint16_t audio_port) : receive(unused, nullptr, nullptr, 2) {
        thread = std::thread([this, audio_port] { run_keepalive(audio_port, target, heartbeat.handle(), running); });
    }
    ~KeepaliveRig() {
        running = false;
        thread.join();
    }
    bool point_at(const UdpPeer& sender) { return retarget(target, receive, "127.0.0.1", sender.port()); }
    UdpPeer heartbeat;
    SocketHandle unused;
    SenderTarget target;
    ReceiveContext receive;
    std::atomic<bool> running{true};
    std::thread thread;
};

TEST(Keepalive, SubscribesTheCurrentTargetOnceASecondAndANewOneAtOnce) {
    UdpPeer first, second;
    const std::vector<uint8_t> subscribe = as_vector(build_subscribe(47001));
    KeepaliveRig rig(47001);
    EXPECT_FALSE(first.receive(300).has_value());  // idle: no SUBSCRIBE at all

    ASSERT_TRUE(rig.point_at(first));
    auto got = first.receive(2500);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, subscribe);  // byte for byte the handshake's datagram
    EXPECT_EQ(got->from, rig.heartbeat.address());
    const auto t1 = got->arrived;
    got = first.receive(2500);
    ASSERT_TRUE(got.has_value());
    EXPECT_GE(ms_between(t1, got->arrived), 900);

    // Right after a refresh of the first: the new target hears at once, not a second later.
    ASSERT_TRUE(first.receive(2500).has_value());
    const auto moved = Clock::now();
    ASSERT_TRUE(rig.point_at(second));
    got = second.receive(2500);
    ASSERT_TRUE(got.has_value());
    const int64_t heard_ms = ms_between(moved, got->arrived);
    ::testing::Test::RecordProperty("new_target_heard_ms", static_cast<int>(heard_ms));
    EXPECT_LT(heard_ms, 600);
    EXPECT_EQ(got->bytes, subscribe);
    first.drain();
    ASSERT_TRUE(second.receive(2500).has_value());
    EXPECT_FALSE(first.receive(0).has_value()) << "the old sender is still refreshed";

    ASSERT_TRUE(retarget(rig.target, rig.receive, "", 0));
    second.drain();
    EXPECT_FALSE(second.receive(1300).has_value()) << "idle, yet subscribing";
    ASSERT_TRUE(rig.point_at(second));
    EXPECT_TRUE(second.receive(2500).has_value());
}

// An address with a port switches, an empty address with port 0 goes idle, and anything unparsable
// is refused, as is an empty address with a port. A refusal must leave both the target and the
// context as they were.
TEST(Retarget, SetsClearsOrRefuses) {
    struct Row {
        const char* ip;
        uint16_t port;
        bool result;
        bool changes;
        bool idle;
    };
    const Row rows[] = {
        {"10.0.0.7", 4464, true, true, false},
        {"127.0.0.2", 1, true, true, false},
        {"not-an-ip", 4464, false, false, false},
        {"1.2.3", 4464, false, false, false},
        {"256.1.1.1", 4464, false, false, false},
        {"", 4464, false, false, false},
        {"", 0, true, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << '"' << r.ip << "\":" << r.port);
        SocketHandle unused;
        ReceiveContext rx(unused, nullptr, nullptr, 2);
        SenderTarget target;
        ASSERT_TRUE(retarget(target, rx, "192.168.1.5", 4464));
        // Markers that differ from the values a switch sets, so it is visible whether retarget
        // reset them.
        rx.last_seq = 17;
        rx.grace = 3;
        const net::Ipv4Address before = target.address;

        EXPECT_EQ(retarget(target, rx, r.ip, r.port), r.result);
        if (!r.changes) {
            EXPECT_EQ(target.ip, "192.168.1.5");
            EXPECT_EQ(target.port, 4464);
            EXPECT_EQ(target.address, before);
            EXPECT_EQ(rx.source_ip.load(), int64_t{test::ipv4("192.168.1.5")});
            EXPECT_EQ(rx.last_seq.load(), 17u);
            EXPECT_EQ(rx.grace.load(), 3);
        } else if (r.idle) {
            EXPECT_EQ(target.ip, "");
            EXPECT_EQ(target.port, 0);
            EXPECT_EQ(target.address, net::Ipv4Address{});
            EXPECT_EQ(rx.source_ip.load(), kNoSource);  // and no AUDIO from anyone
            // Going idle closes the source filter but leaves the loss state alone; the next real
            // target resets it.
            EXPECT_EQ(rx.last_seq.load(), 17u);
            EXPECT_EQ(rx.grace.load(), 3);
        } else {
            EXPECT_EQ(target.ip, r.ip);
            EXPECT_EQ(target.port, r.port);
            EXPECT_EQ(target.address, net::make_address(test::ipv4(r.ip), r.port));
            EXPECT_EQ(rx.source_ip.load(), int64_t{test::ipv4(r.ip)});
            // A new sender has its own numbering, so the last number is forgotten and the grace
            // starts over; otherwise its first datagram could count as a large gap.
            EXPECT_EQ(rx.last_seq.load(), kNoSequence);
            EXPECT_EQ(rx.grace.load(), kLossGrace);
        }
    }
}

}  // namespace
}  // namespace tw
