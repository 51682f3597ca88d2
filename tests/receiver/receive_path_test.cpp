// The receiver's side against a real stream server: handshake, keepalive and
// receive thread, the way the receiver's main program strings them together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "common/protocol/udp_socket.hpp"
#include "receiver/jitter_ring.hpp"
#include "receiver/receive_thread.hpp"
#include "receiver/sender_link.hpp"
#include "sender/stream_server.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 44100;
constexpr int kWaitMs = 10000;  // generous: sanitizer builds on a loaded machine
constexpr uint8_t kChannels = 2;

// A sender's stream server with its receiver-control thread.
struct Sender {
    // Port 0 lets the system pick a free port, and the clock is passed in so a test can decide
    // when subscriptions age. A failed bind is only recorded in bound, because a constructor
    // cannot use ASSERT; the thread starts either way, so the destructor can join it
    // unconditionally.
    explicit Sender(NowMs now) : server(0, kRate, kChannels, std::move(now)) {
        bound = server.bind_control_socket() && server.bind_audio_socket();
        server.set_status(&view);
        thread = std::thread([this] { server.serve_subscribers(running); });
    }
    // The thread uses server and running through this, so it has to end before the members go
    // away.
    ~Sender() {
        running = false;
        thread.join();
    }
    // The length handed over is in int16 values, not frames: a 350-frame stereo buffer passes 700.
    void push(const std::vector<int16_t>& samples) {
        server.push_samples(samples.data(), static_cast<int>(samples.size()));
    }
    // Declared ahead of server, which is given its address, so it is destroyed after it.
    StatusView view;
    StreamServer server;
    std::atomic<bool> running{true};
    bool bound = false;
    std::thread thread;
};

// Left counts up from first and right is its negative: ramp(2, 500) gives 500, -500, 501, -501.
// Swapped channels, a slipped byte or a missing frame therefore shows up in a plain vector
// comparison.
std::vector<int16_t> ramp(int frames, int first) {
    std::vector<int16_t> s;
    for (int f = 0; f < frames; ++f) {
        s.push_back(static_cast<int16_t>(first + f));
        s.push_back(static_cast<int16_t>(-(first + f)));
    }
    return s;
}

std::vector<int16_t> constant(int frames, int16_t value) { return std::vector<int16_t>(2 * size_t(frames), value); }

class ReceivePath : public ::testing::Test {
protected:
    void SetUp() override {
        TW_REQUIRE_PRIVATE_NETNS();
        sender_a = std::make_unique<Sender>([this] { return clock_a.load(); });
        ASSERT_TRUE(sender_a->bound);
        ASSERT_TRUE(bind_udp_socket(control.sock, 0));
        ASSERT_TRUE(bind_udp_socket(audio.sock, 0));
        ASSERT_TRUE(bind_udp_socket(heartbeat.sock, 0));
        audio_port = net::local_port(audio.sock);
        ASSERT_TRUE(
            net::connect_socket(control.sock, net::make_address(test::ipv4("127.0.0.1"), sender_a->server.port())));

        ASSERT_TRUE(subscribe_handshake(control.sock, audio_port, running, format));
        ring = std::make_unique<JitterRing>(jitter_ring_capacity(50, format.sample_rate, format.channels));
        receive = std::make_unique<ReceiveContext>(audio, ring.get(), &view, format.channels);
        ASSERT_TRUE(retarget(target, *receive, "127.0.0.1", sender_a->server.port()));
        receive_thread = std::thread([this] { run_receive(*receive, running); });
        start_keepalive();
    }
    void TearDown() override {
        running = false;
        stop_keepalive();
        if (receive_thread.joinable()) receive_thread.join();
    }
    void start_keepalive() {
        keepalive_running = true;
        keepalive_thread = std::thread([this] { run_keepalive(audio_port, target, heartbeat, keepalive_running); });
    }
    void stop_keepalive() {
        keepalive_running = false;
        if (keepalive_thread.joinable()) keepalive_thread.join();
    }
    std::vector<int16_t> drain() {
        std::vector<int16_t> out(ring->available() / 2);
        out.resize(ring->read(out.data(), out.size() * 2) / 2);
        return out;
    }
    bool wait_packets(uint64_t n) {
        return test::wait_until([&] { return view.packets.load() >= n; }, kWaitMs);
    }

    // Time as sender_a sees it. It stands still until a test moves it, so this receiver's entry in
    // the sender's table does not age by itself, however slow the machine.
    std::atomic<int64_t> clock_a{1'000'000};
    std::unique_ptr<Sender> sender_a;
    SocketHandle control, audio, heartbeat;
    uint16_t audio_port = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> keepalive_running{true};
    StreamFormat format;
    std::unique_ptr<JitterRing> ring;
    StatusView view;
    std::unique_ptr<ReceiveContext> receive;
    SenderTarget target;
    std::thread receive_thread, keepalive_thread;
};

TEST_F(ReceivePath, CarriesThePcmExactlyAndCountsASkippedSequence) {
    EXPECT_EQ(format.sample_rate, kRate);
    EXPECT_EQ(format.channels, kChannels);
    EXPECT_EQ(format.slot, 1);
    ASSERT_TRUE(test::wait_until([&] { return sender_a->server.subscriber_count() == 1; }, kWaitMs));

    // Buffers of 480, 700 and 13 frames: five datagrams, in order, byte for byte.
    std::vector<int16_t> pushed;
    for (auto [frames, first] : {std::pair{480, 1}, std::pair{700, 500}, std::pair{13, 1300}}) {
        auto s = ramp(frames, first);
        sender_a->push(s);
        pushed.insert(pushed.end(), s.begin(), s.end());
    }
    ASSERT_TRUE(test::wait_until([&] { return ring->available() == pushed.size() * 2; }, kWaitMs));
    EXPECT_EQ(drain(), pushed);
    EXPECT_EQ(view.packets.load(), 5u);
    EXPECT_EQ(view.sample_rate.load(), kRate);
    EXPECT_EQ(view.channels.load(), kChannels);

    // Past the 200-datagram grace, taking the audio out as playback would.
    for (int batch = 0; batch < 10; ++batch) {
        for (int i = 0; i < 20; ++i) sender_a->push(ramp(350, 1));
        ASSERT_TRUE(wait_packets(5 + 20 * (batch + 1)));
        drain();
    }
    EXPECT_EQ(receive->grace.load(), 0);
    EXPECT_EQ(view.lost.load(), 0u);

    // One datagram goes only to another receiver while this one has expired
    // from the table: its sequence number is missing here.
    test::UdpPeer other;
    const net::Ipv4Address control_port = net::make_address(test::ipv4("127.0.0.1"), sender_a->server.port());
    ASSERT_TRUE(other.send_to(control_port, build_subscribe(other.port())));
    ASSERT_TRUE(test::wait_until([&] { return sender_a->server.subscriber_count() == 2; }, kWaitMs));
    stop_keepalive();
    // The keepalive's last SUBSCRIBE may still wait in the sender's queue, and
    // taken after the clock moves on it would keep this receiver in: a third
    // subscriber's, sent behind it, shows when the queue has been worked off.
    test::UdpPeer probe;
    ASSERT_TRUE(probe.send_to(control_port, build_subscribe(probe.port())));
    ASSERT_TRUE(test::wait_until([&] { return sender_a->server.subscriber_count() == 3; }, kWaitMs));
    clock_a += 3001;
    ASSERT_TRUE(other.send_to(control_port, build_subscribe(other.port())));
    ASSERT_TRUE(test::wait_until([&] { return sender_a->server.subscriber_count() == 1; }, kWaitMs));
    sender_a->push(ramp(350, 1));
    start_keepalive();
    ASSERT_TRUE(test::wait_until([&] { return sender_a->server.subscriber_count() == 2; }, kWaitMs));
    sender_a->push(ramp(350, 7));
    ASSERT_TRUE(wait_packets(206));
    EXPECT_EQ(view.lost.load(), 1u);
    EXPECT_EQ(receive->last_seq.load(), 206u);
}

TEST_F(ReceivePath, RetargetMovesTheStreamToAnotherSender) {
    // The second sender answers on the namespace's test address, so the two
    // streams arrive from different hosts.
    Sender sender_b(steady_now_ms);
    ASSERT_TRUE(sender_b.bound);
    std::atomic<bool> pushing{true};
    std::thread capture([&] {
        while (pushing.load()) {
            sender_a->push(constant(220, 1111));
            sender_b.push(constant(220, 2222));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return ring->available() >= 4 * 220; }, kWaitMs));
    for (int16_t s : drain()) ASSERT_EQ(s, 1111);

    const auto switched = Clock::now();
    ASSERT_TRUE(retarget(target, *receive, "10.77.0.1", sender_b.server.port()));
    Clock::time_point first_b{};
    size_t b_samples = 0, a_after_b = 0;
    // Until the new sender has played for a while.
    test::wait_until(
        [&] {
            for (int16_t s : drain()) {
                if (s == 2222) {
                    if (b_samples++ == 0) first_b = Clock::now();
                } else if (b_samples > 0) {
                    ++a_after_b;
                }
            }
            return b_samples > 0 && Clock::now() - first_b > std::chrono::milliseconds(600);
        },
        15000, 5);
    pushing = false;
    capture.join();

    ASSERT_GT(b_samples, 0u) << "the new sender's audio never arrived";
    const auto switch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(first_b - switched).count();
    RecordProperty("first_of_new_sender_ms", static_cast<int>(switch_ms));
    EXPECT_LE(switch_ms, 2000);
    EXPECT_EQ(a_after_b, 0u) << "the old sender's audio still entered the ring";
    EXPECT_EQ(sender_a->server.subscriber_count(), 1);  // it kept sending the whole time
    EXPECT_EQ(sender_b.server.subscriber_count(), 1);
    EXPECT_EQ(view.lost.load(), 0u);
    std::lock_guard<std::mutex> lock(target.mutex);
    EXPECT_EQ(target.ip, "10.77.0.1");
}

}  // namespace
}  // namespace tw
