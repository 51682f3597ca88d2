#include "receiver/receive_thread.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using test::UdpPeer;

// Builds a consistent datagram, with the stated payload length matching the samples: {1, 2} gives
// the 20-byte header and 4 bytes of PCM.
std::vector<uint8_t> audio(uint32_t seq, const std::vector<int16_t>& samples, uint8_t channels = 2,
                           uint32_t rate = 48000) {
    std::vector<uint8_t> d(kHeaderSize + 2 * samples.size());
    write_audio(d.data(), channels, rate, seq, samples.data(), samples.size());
    return d;
}

// A datagram whose header states payload_len while `arrived` payload bytes follow it.
std::vector<uint8_t> crafted(uint8_t type, uint16_t payload_len, size_t arrived, uint8_t channels = 2,
                             uint32_t seq = 0) {
    // The buffer is sized by arrived while the header states payload_len, so the two can disagree:
    // crafted(type, 100, 50) promises 100 bytes and carries 50.
    std::vector<uint8_t> d(kHeaderSize + arrived);
    HeaderFields h;
    h.type = type;
    h.channels = channels;
    h.sample_rate = 44100;
    h.sequence = seq;
    h.payload_len = payload_len;
    write_header(d.data(), h);
    // The bytes come out as 00 40, which read as a little-endian sample is 0x4000. Writing the
    // bound as i + 1 < arrived handles arrived 0 without unsigned wraparound, and leaves the last
    // byte of an odd payload at zero.
    for (size_t i = 0; i + 1 < arrived; i += 2) put_u16(d.data() + kHeaderSize + i, 0x0040);  // 16384 LE
    return d;
}

// A receive thread on a loopback audio socket, fed by a fake sender.
struct ReceiveRig {
    explicit ReceiveRig(size_t capacity, uint8_t channels = 2, bool with_status = true)
        : ring(capacity), ctx(audio.handle(), &ring, with_status ? &status : nullptr, channels) {
        ctx.accept_only(test::ipv4("127.0.0.1"), 4464);
    }
    ~ReceiveRig() { stop(); }

    void start() {
        thread = std::thread([this] { run_receive(ctx, running); });
    }
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
    }
    void send(const std::vector<uint8_t>& d) { ASSERT_TRUE(sender.send_to(audio.address(), d)); }
    // Lets the thread take everything queued (and count `packets`), then joins it,
    // so every check afterwards sees finished work.
    bool finish(uint64_t packets = 0) {
        const bool done = test::wait_until(
            [&] { return test::receive_queue_empty(audio.sock()) && status.packets.load() >= packets; }, 10000);
        stop();
        return done;
    }
    std::vector<int16_t> drain_samples() {
        std::vector<int16_t> out(ring.available() / 2);
        ring.read(out.data(), out.size() * 2);
        return out;
    }

    UdpPeer audio;
    UdpPeer sender;
    JitterRing ring;
    StatusView status;
    ReceiveContext ctx;
    PullContext pull{};
    std::atomic<bool> muted{false};
    std::atomic<bool> running{true};
    std::thread thread;
};

TEST(PullFrames, DeliversWholeFramesMutesAndMeters) {
    struct Row {
        const char* name;
        size_t buffered, frames;
        bool muted;
        size_t copied, returned;
    };
    const Row rows[] = {
        {"more asked than buffered", 1000, 480, false, 1000, 250},
        {"trailing partial frame leaves the ring uncounted", 1001, 480, false, 1001, 250},
        {"less asked than buffered", 1000, 100, false, 400, 100},
        {"muted still counts and meters", 1000, 480, true, 1000, 250},
        {"empty ring", 0, 480, false, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        JitterRing ring(4096);
        std::vector<uint8_t> in(r.buffered, 0x40);  // samples 0x4040 = 16448
        ASSERT_EQ(ring.write_units(in.data(), in.size(), 4).dropped, 0u);
        StatusView status;
        PullContext ctx{&ring, 2, &status};
        std::atomic<bool> muted{r.muted};
        std::vector<int16_t> out(r.frames * 2 + 8, 0x1111);
        EXPECT_EQ(pull_frames(ctx, muted, out.data(), r.frames), r.returned);
        EXPECT_EQ(ring.available(), r.buffered - r.copied);
        EXPECT_EQ(status.played_bytes.load(), r.copied);
        const float peak = r.copied >= 4 ? 16448 / 32768.0f : 0.0f;
        EXPECT_FLOAT_EQ(status.peak[0].load(), peak);
        EXPECT_FLOAT_EQ(status.peak[1].load(), peak);
        const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
        for (size_t i = 0; i < r.copied; ++i) ASSERT_EQ(bytes[i], r.muted ? 0 : 0x40) << i;
        for (size_t i = r.copied; i < out.size() * 2; ++i) ASSERT_EQ(bytes[i], 0x11) << i;  // untouched
    }
    JitterRing ring(16);
    PullContext quiet{&ring, 1, nullptr};  // no status view: nothing to count
    std::atomic<bool> muted{false};
    int16_t s[2] = {1, 2};
    ring.write_units(s, sizeof s, 2);
    EXPECT_EQ(pull_frames(quiet, muted, s, 4), 2u);
}

// What a device that starts pulling late finds: its first pull asks for 3
// frames with 2 of prefill (stereo, 1000 Hz: 4 bytes a millisecond).
TEST(OutputPull, FirstPullKeepsItsRequestAndThePrefillOfTheNewestAndSaysWhatItSkipped) {
    JitterRing ring(64);
    StatusView status;
    PullContext ctx{&ring, 2, &status, 2 * 4, 1000};
    std::atomic<bool> muted{false};
    // As the receive thread writes them, one frame a datagram.
    auto write_frame = [&](int16_t v) {
        const int16_t frame[2] = {v, v};
        return ring.write_units(frame, sizeof frame, sizeof frame);
    };
    auto write_frames = [&](int16_t from, int16_t to) {
        for (int16_t v = from; v < to; ++v) write_frame(v);
    };
    PullCallback pull = make_output_pull(ctx, muted);
    write_frames(0, 12);
    std::vector<int16_t> out(8);
    ASSERT_EQ(pull(out.data(), 3), 3u);
    EXPECT_EQ(out[0], 7) << "frames 0 to 6 skipped";
    EXPECT_EQ(out[4], 9);
    EXPECT_EQ(status.skipped_us.load(), 7000u);
    EXPECT_EQ(ring.available(), 2u * 4) << "the prefill stays";

    write_frames(12, 40);
    EXPECT_EQ(ring.available(), 64u) << "playing: a full ring keeps its oldest";
    ASSERT_EQ(pull(out.data(), 1), 1u);
    EXPECT_EQ(out[0], 10) << "later pulls take what comes next";

    // A device switch: the new device's first pull trims once more. One that
    // never got to pull ends its claim on the ring when its callback goes.
    { PullCallback failed = make_output_pull(ctx, muted); }
    EXPECT_EQ(write_frame(40).skipped, 0u) << "fits";
    const JitterRing::UnitWrite w = write_frame(41);
    EXPECT_EQ(w.skipped, 0u) << "nobody expected: the oldest stays";
    EXPECT_EQ(w.dropped, 4u);
    PullCallback next = make_output_pull(ctx, muted);
    ASSERT_EQ(next(out.data(), 1), 1u);
    EXPECT_EQ(out[0], 24) << "the newest three frames kept: 24, 25 and 40";
    EXPECT_EQ(ring.available(), 2u * 4);
    EXPECT_EQ(status.skipped_us.load(), 7000u + 13000u);
    EXPECT_EQ(status.played_bytes.load(), 5u * 4);
}

// A ring that ran dry (the sender went quiet) gives the output nothing more
// until the prefill, 3 frames here, is buffered again; then it plays on as before.
TEST(OutputPull, AfterTheRingRanDryWaitsForThePrefillAgain) {
    JitterRing ring(64);
    PullContext ctx{&ring, 2, nullptr, 3 * 4, 1000};
    std::atomic<bool> muted{false};
    auto write_frames = [&](int16_t from, int16_t to) {
        for (int16_t v = from; v < to; ++v) {
            const int16_t frame[2] = {v, v};
            ring.write_units(frame, sizeof frame, sizeof frame);
        }
    };
    PullCallback pull = make_output_pull(ctx, muted);
    std::vector<int16_t> out(8);
    write_frames(0, 5);
    ASSERT_EQ(pull(out.data(), 2), 2u);
    ASSERT_EQ(pull(out.data(), 4), 3u) << "the last it has";
    EXPECT_EQ(out[4], 4);
    write_frames(5, 7);
    EXPECT_EQ(pull(out.data(), 1), 0u) << "2 frames are less than the prefill";
    EXPECT_EQ(ring.available(), 2u * 4);
    write_frames(7, 8);
    ASSERT_EQ(pull(out.data(), 1), 1u);
    EXPECT_EQ(out[0], 5) << "nothing was dropped while it waited";
    ASSERT_EQ(pull(out.data(), 2), 2u) << "below the prefill again, but nothing ran short";
    EXPECT_EQ(out[2], 7);
}

// A step forward loses the numbers skipped, a step back or a repeat loses none, and the last
// number follows the latest datagram either way. In the first row 10 to 15 skips 4, 15 to 13 adds
// nothing but moves the reference back to 13, and 13 to 16 skips 2.
TEST(ReceiveThread, CountsLostDatagramsBySequence) {
    struct Row {
        const char* name;
        int32_t grace;
        std::vector<uint32_t> seqs;
        uint64_t lost;
        uint32_t last_seq;
    };
    std::vector<uint32_t> wild_then_jump;
    // Gives 0, 919, 838, 757 and so on: steps back by 81 with jumps ahead by 919, which would add
    // up to a large loss if the grace did not cover them.
    for (uint32_t i = 0; i < 200; ++i) wild_then_jump.push_back((i * 7919u) % 1000u);
    // The 200th number is 881, so this one is 886 and skips 4.
    wild_then_jump.push_back(wild_then_jump.back() + 5);  // the 201st counts again
    const Row rows[] = {
        {"gap, backwards step, gap", 0, {10, 15, 13, 16}, 4 + 0 + 2, 16},
        {"first datagram counts nothing", 0, {1000}, 0, 1000},
        {"modulo 2^32 at the wrap", 0, {0xFFFFFFFE, 0}, 0, 0},
        {"repeat", 0, {5, 5, 6}, 0, 6},
        {"200 datagrams of grace", kLossGrace, wild_then_jump, 4, wild_then_jump.back()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Far larger than what is sent, so overflow cannot add to the loss count.
        ReceiveRig rig(1 << 20);
        rig.ctx.grace = r.grace;
        rig.start();
        for (uint32_t seq : r.seqs) rig.send(audio(seq, {1, 2}));
        ASSERT_TRUE(rig.finish(r.seqs.size()));
        EXPECT_EQ(rig.status.packets.load(), r.seqs.size());
        EXPECT_EQ(rig.status.lost.load(), r.lost);
        EXPECT_EQ(rig.ctx.last_seq.load(), r.last_seq);
        EXPECT_EQ(rig.ctx.grace.load(), 0);
    }
}

TEST(ReceiveThread, AppliesTheDatagramRules) {
    struct Row {
        const char* name;
        std::vector<uint8_t> datagram;
        bool from_other_host;
        uint64_t packets;
        size_t ring_bytes;
        float peak0;
    };
    const float half = 16384 / 32768.0f;
    std::vector<uint8_t> bad_magic = crafted(kPacketAudio, 8, 8);
    bad_magic[0] = 'X';
    std::vector<uint8_t> other_version = crafted(kPacketAudio, 8, 8);
    other_version[4] = 9;
    std::vector<uint8_t> short_header = crafted(kPacketAudio, 0, 0);
    short_header.pop_back();
    const Row rows[] = {
        {"whole frames", crafted(kPacketAudio, 8, 8), false, 1, 8, half},
        {"version is not checked", other_version, false, 1, 8, half},
        {"empty payload counts and writes nothing", crafted(kPacketAudio, 0, 0), false, 1, 0, 0.0f},
        {"payload longer than what arrived: counted, not metered or written", crafted(kPacketAudio, 100, 50), false, 1,
         0, 0.0f},
        {"not whole frames: metered, kept out of the ring", crafted(kPacketAudio, 6, 6), false, 1, 0, half},
        {"odd payload", crafted(kPacketAudio, 7, 7), false, 1, 0, half},
        {"channels 0 in the header: another format, counted, not metered or written", crafted(kPacketAudio, 8, 8, 0),
         false, 1, 0, 0.0f},
        {"trailing bytes beyond the payload are ignored", crafted(kPacketAudio, 4, 9), false, 1, 4, half},
        {"largest datagram", crafted(kPacketAudio, 1400, 1400), false, 1, 1400, half},
        {"over 1420 bytes: dropped", crafted(kPacketAudio, 1404, 1404), false, 0, 0, 0.0f},
        {"shorter than a header", short_header, false, 0, 0, 0.0f},
        {"foreign magic", bad_magic, false, 0, 0, 0.0f},
        {"not AUDIO", crafted(kPacketSubscribeAck, 8, 8), false, 0, 0, 0.0f},
        {"another host's AUDIO", crafted(kPacketAudio, 8, 8), true, 0, 0, 0.0f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReceiveRig rig(1 << 16);
        UdpPeer other("127.0.0.2");
        rig.start();
        if (r.from_other_host) {
            ASSERT_TRUE(other.send_to(rig.audio.address(), r.datagram));
        } else {
            rig.send(r.datagram);
        }
        // The thread survives whatever came and still takes the next datagram.
        rig.send(audio(1, {0, 0}));
        ASSERT_TRUE(rig.finish(r.packets + 1));
        EXPECT_EQ(rig.status.packets.load(), r.packets + 1);
        EXPECT_EQ(rig.ring.available(), r.ring_bytes + 4);
        EXPECT_FLOAT_EQ(rig.status.peak[0].load(), r.peak0);
        EXPECT_EQ(rig.status.lost.load(), 0u);
    }
    // The shown format is what plays (this ring takes any rate), never what else arrives.
    ReceiveRig rig(1 << 16);
    rig.start();
    rig.send(crafted(kPacketAudio, 4, 4, 2));
    rig.send(crafted(kPacketAudio, 4, 4, 6));
    ASSERT_TRUE(rig.finish(2));
    EXPECT_EQ(rig.status.sample_rate.load(), 44100u);
    EXPECT_EQ(rig.status.channels.load(), 2);
}

TEST(ReceiveThread, TakesNothingWhileIdleAndOnlyTheCurrentSender) {
    ReceiveRig rig(1 << 16);
    UdpPeer other("127.0.0.2");
    rig.ctx.accept_none();
    rig.start();
    rig.send(audio(1, {5, 5}));
    ASSERT_TRUE(other.send_to(rig.audio.address(), audio(2, {6, 6})));
    ASSERT_TRUE(rig.finish());
    EXPECT_EQ(rig.status.packets.load(), 0u);
    EXPECT_EQ(rig.ring.available(), 0u);

    rig.running = true;
    rig.ctx.accept_only(test::ipv4("127.0.0.2"), 4464);
    rig.start();
    rig.send(audio(3, {7, 7}));
    ASSERT_TRUE(other.send_to(rig.audio.address(), audio(4, {8, 8})));
    ASSERT_TRUE(rig.finish(1));
    EXPECT_EQ(rig.drain_samples(), (std::vector<int16_t>{8, 8}));
}

TEST(ReceiveThread, RingHoldsWholeFramesWhenItOverflows) {
    // 1400-byte datagrams into 2402 bytes: the second keeps its first 1000 bytes,
    // the third nothing; the odd 2 bytes of room never take half a frame.
    ReceiveRig rig(2402);
    // Overflow goes uncounted during the grace, so it has to be off for the loss check below.
    rig.ctx.grace = 0;
    rig.start();
    int16_t v = 0;
    for (uint32_t seq = 0; seq < 3; ++seq) {
        std::vector<int16_t> frames;
        for (int f = 0; f < 350; ++f, ++v) {
            frames.push_back(v);
            frames.push_back(static_cast<int16_t>(~v));
        }
        rig.send(audio(seq, frames));
    }
    ASSERT_TRUE(rig.finish(3));
    // 1400 bytes of the first datagram and 1000 of the second make 600 whole frames; the 2 bytes
    // left over stay empty.
    ASSERT_EQ(rig.ring.available(), 2400u);
    EXPECT_EQ(rig.status.lost.load(), 2u);  // one per overflowing datagram
    const auto s = rig.drain_samples();
    // Left holds the frame number and right its complement, so the survivors must be frames 0 to
    // 599 with none missing and none split.
    for (size_t i = 0; i < s.size(); i += 2) {
        ASSERT_EQ(s[i], static_cast<int16_t>(i / 2));
        ASSERT_EQ(s[i + 1], static_cast<int16_t>(~s[i]));
    }
}

TEST(ReceiveThread, OverflowCountsFromTheFirstDatagram) {
    // A one-frame ring is full after the first datagram; each later one is
    // lost, also inside the grace that a new sender's sequence numbers get.
    ReceiveRig rig(4);
    rig.start();
    for (uint32_t seq = 0; seq < 201; ++seq) rig.send(audio(seq, {1, 1}));
    ASSERT_TRUE(rig.finish(201));
    EXPECT_EQ(rig.status.lost.load(), 200u);
    EXPECT_EQ(rig.status.skipped_us.load(), 0u);
}

TEST(ReceiveThread, BeforeANewOutputPullsTheNewestAudioStaysAndNothingIsLost) {
    // 8 stereo frames of room; an output is about to start. Ten one-frame
    // datagrams at 1000 Hz: the two oldest give way, skipped rather than lost.
    ReceiveRig rig(32);
    rig.ctx.sample_rate = 1000;
    rig.ctx.grace = 0;
    rig.pull = PullContext{&rig.ring, 2, &rig.status, 0, 1000};
    PullCallback pull = make_output_pull(rig.pull, rig.muted);
    rig.start();
    for (int16_t v = 0; v < 10; ++v) rig.send(audio(static_cast<uint32_t>(v), {v, static_cast<int16_t>(-v)}, 2, 1000));
    ASSERT_TRUE(rig.finish(10));
    EXPECT_EQ(rig.status.lost.load(), 0u);
    EXPECT_EQ(rig.status.skipped_us.load(), 2000u);
    const auto s = rig.drain_samples();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.front(), 2);
    EXPECT_EQ(s[14], 9);
}

TEST(ReceiveThread, WithoutStatusViewOnlyFillsTheRing) {
    ReceiveRig rig(1 << 16, 2, /*with_status=*/false);
    rig.start();
    rig.send(audio(9, {3, -3, 4, -4}));
    ASSERT_TRUE(test::wait_until([&] { return rig.ring.available() == 8; }, 10000));
    rig.stop();
    EXPECT_EQ(rig.ctx.last_seq.load(), kNoSequence);
    EXPECT_EQ(rig.ctx.grace.load(), kLossGrace);
    EXPECT_EQ(rig.drain_samples(), (std::vector<int16_t>{3, -3, 4, -4}));
}

TEST(ReceiveThread, OutlivesTransientErrorsAndEndsOnABrokenSocket) {
    // A port-unreachable report from an earlier send is pending on the socket.
    ReceiveRig rig(1 << 16);
    const net::Ipv4Address peer = rig.sender.address();
    rig.sender.close();
    // The socket has to be connected before the send, because Linux reports a port-unreachable
    // answer as a receive error on a connected UDP socket.
    ASSERT_TRUE(net::connect_socket(rig.audio.sock(), peer));
    const uint8_t ping = 0;
    ASSERT_TRUE(net::send_connected(rig.audio.sock(), &ping, 1));
    // Waits until the error is pending without consuming it, so the thread meets it on its first
    // receive. POLLERR is reported even though it was not asked for.
    pollfd p{rig.audio.sock(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_TRUE(p.revents & POLLERR);

    testing::internal::CaptureStderr();
    rig.start();
    // Reuses the closed sender's port, since the connected audio socket takes datagrams from that
    // address and port only.
    UdpPeer back("127.0.0.1", net::net_to_host16(peer.port_be));
    ASSERT_TRUE(back.send_to(rig.audio.address(), audio(1, {2, 2})));
    ASSERT_TRUE(rig.finish(1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A valid descriptor that is no socket makes the receive fail with ENOTSOCK, an error that
    // waiting cannot cure.
    SocketHandle not_a_socket(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(not_a_socket.valid());
    ReceiveContext ctx(not_a_socket, &rig.ring, &rig.status, 2);
    std::atomic<bool> running{true};
    testing::internal::CaptureStderr();
    run_receive(ctx, running);  // returns although running is still set
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "recv error: " + std::to_string(ENOTSOCK) + "\n");
}

TEST(ReceiveThread, ConcurrentPullsSeeWholeFramesInOrder) {
    // The receive thread writes while two render threads pull and mute flips, as
    // during an output-device switch; the main thread polls like the prefill wait.
    ReceiveRig rig(3002);  // small and not whole frames, so it runs full and empty many times
    rig.ctx.grace = 0;
    std::atomic<bool> muted{false};
    PullContext pull{&rig.ring, 2, &rig.status};
    std::atomic<bool> pulling{true};
    std::atomic<uint64_t> pulled_bytes{0};

    auto puller = [&] {
        std::vector<int16_t> out(2 * 240);
        int last = -1;
        // Goes on after pulling is cleared until the ring is empty, so that the byte totals at the
        // end can match.
        while (pulling.load() || rig.ring.available() > 0) {
            const size_t frames = pull_frames(pull, muted, out.data(), 100);
            pulled_bytes += frames * 4;
            for (size_t f = 0; f < frames; ++f) {
                const int16_t l = out[2 * f], r = out[2 * f + 1];
                // Frame numbers start at 1, so a frame of two zeros can only come from mute.
                if (l == 0 && r == 0) continue;  // muted
                // Right is derived from left, so halves taken from two different frames do not
                // match; frame 1, for example, carries 0x5A5B on the right.
                ASSERT_EQ(r, static_cast<int16_t>(l ^ 0x5A5A)) << "frame split";
                // Each render thread keeps its own last. The two share the stream between them, so
                // either one sees gaps, but its frame numbers must still rise.
                ASSERT_GT(l, last) << "frames out of order";
                last = l;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));  // slower than the sender
        }
    };
    rig.start();
    std::thread render_a(puller), render_b(puller);
    std::thread muter([&] {
        for (int i = 0; i < 200 && pulling.load(); ++i) {
            muted = (i % 2) == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        muted = false;
    });

    // 600 datagrams of 50 frames end at frame 30000, which still fits int16_t, so the order check
    // never meets a wrapped number.
    int16_t v = 1;  // frame numbers, rising through the whole run
    const uint32_t datagrams = 600;
    for (uint32_t seq = 0; seq < datagrams; ++seq) {
        std::vector<int16_t> frames;
        for (int f = 0; f < 50; ++f, ++v) {
            frames.push_back(v);
            frames.push_back(static_cast<int16_t>(v ^ 0x5A5A));
        }
        rig.send(audio(seq, frames));
        if (seq % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        (void)rig.ring.available();
    }
    // No packet count is asked for, because UDP may drop datagrams when the socket buffer fills.
    // The writer is joined before pulling is cleared, so the render threads then empty a ring that
    // no longer grows.
    ASSERT_TRUE(rig.finish());
    pulling = false;
    render_a.join();
    render_b.join();
    muter.join();

    EXPECT_GT(rig.status.packets.load(), 0u);
    EXPECT_LE(rig.status.packets.load(), uint64_t{datagrams});
    EXPECT_GT(pulled_bytes.load(), 0u);
    EXPECT_GT(rig.status.lost.load(), 0u);  // the ring did run over
    // The ring receives whole frames only, so frames * 4 is every byte taken. Muted frames count
    // in both totals.
    EXPECT_EQ(rig.status.played_bytes.load(), pulled_bytes.load());
    EXPECT_EQ(rig.ring.available(), 0u);
}

TEST(ReceiveThread, KeepsAudioOfAnotherFormatOutOfTheRing) {
    struct Row {
        const char* name;
        uint8_t channels;
        uint32_t rate;
        bool written;
    };
    const Row rows[] = {
        {"the playing format", 2, 48000, true},
        {"another rate", 2, 44100, false},
        {"another channel count", 1, 48000, false},
        {"both differ", 6, 96000, false},
        {"no channel count", 0, 48000, false},
        {"no rate", 2, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ReceiveRig rig(1 << 16);
        rig.ctx.sample_rate = 48000;
        rig.start();
        const std::vector<int16_t> samples(12, 1000);
        rig.send(audio(1, samples, r.channels, r.rate));
        rig.send(audio(2, samples, r.channels, r.rate));
        ASSERT_TRUE(rig.finish(2));
        EXPECT_EQ(rig.status.packets.load(), 2u) << "counted all the same";
        EXPECT_EQ(rig.status.sample_rate.load(), r.written ? r.rate : 0u) << "the view shows only what plays";
        EXPECT_EQ(rig.ring.available(), r.written ? 48u : 0u);
        EXPECT_EQ(rig.status.lost.load(), 0u);
        RefusedFormat f;
        EXPECT_EQ(rig.ctx.take_refused(f), !r.written);
        if (!r.written) {
            EXPECT_EQ(f.source_ip, test::ipv4("127.0.0.1"));
            EXPECT_EQ(f.sample_rate, r.rate);
            EXPECT_EQ(f.channels, r.channels);
            EXPECT_FALSE(rig.ctx.take_refused(f)) << "taken once";
        }
    }
    // A new sender starts with a clean slate.
    const SocketHandle unused;
    ReceiveContext ctx(unused, nullptr, nullptr, 2, 48000);
    ctx.note_refused({1, 44100, 2});
    ctx.accept_only(2, 4464);
    RefusedFormat f;
    EXPECT_FALSE(ctx.take_refused(f));
}

// Two senders on one host H (stream ports 5000 and 5001, audio ports 1 and
// 2), a third on another host, and the moves between them.
TEST(SourceLock, TakesOneSenderAtATimeAndKeepsOutTheOneLeftBehind) {
    const uint32_t h = test::ipv4("10.0.0.7"), other = test::ipv4("10.0.0.8");
    const net::Ipv4Address a{h, 1}, b{h, 2}, c{other, 1};
    SourceLock lock;
    struct Step {
        const char* name;
        int64_t now;
        int64_t let_in;  // 0: no let_in at this step
        uint16_t stream_port;
        net::Ipv4Address from;
        bool taken;
    };
    const Step steps[] = {
        {"nobody let in yet", 0, 0, 0, a, false},
        {"the first AUDIO of the host fixes its port", 10, int64_t{h}, 5000, a, true},
        {"another sender of that host stays out", 20, 0, 0, b, false},
        {"so does another host", 30, 0, 0, c, false},
        {"moved to the second sender: the first one, still sending, stays out", 100, int64_t{h}, 5001, a, false},
        {"the second one is taken", 200, 0, 0, b, true},
        {"and stays the only one", 300, 0, 0, a, false},
        {"a silent second (its sender ended) is not yet enough", 1199, 0, 0, a, false},
        {"the one left behind stays out while it may still send", 1300, 0, 0, a, false},
        {"a sender restarted on a new port is taken after a silent second", 1301, 0, 0, {h, 3}, true},
        {"back to the first: taken at once, the restarted one is left behind", 1400, int64_t{h}, 5000, a, true},
        {"the restarted one stays out", 1500, 0, 0, {h, 3}, false},
        {"idle: nothing is taken", 1600, kNoSource, 0, a, false},
        {"told to play the first again at once: it is not kept out", 2300, int64_t{h}, 5000, a, true},
        {"moved to the second before it sent anything: the first stays out", 2400, int64_t{h}, 5001, a, false},
        {"and back to the first: not kept out either", 2500, int64_t{h}, 5000, a, true},
        {"the other sender of the host stays out while the first plays", 2600, 0, 0, b, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.let_in != 0) lock.let_in(s.let_in, s.stream_port, s.now);
        EXPECT_EQ(lock.take(s.from, s.now), s.taken);
    }
}

}  // namespace
}  // namespace tw
