#include "sender/stream_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "sender/aac/aac_encoder.hpp"
#include "sender/aac/aac_http_messages.hpp"
#include "sender/aac/aac_http_server.hpp"
#include "sender/aac/ffmpeg_loader.hpp"
#include "sender/sender_console.hpp"
#include "tests/support/aac_server_start.hpp"
#include "tests/support/command.hpp"
#include "tests/support/net_topology.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/pattern_sender.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

net::Ipv4Address server_at(uint16_t port) {
    uint32_t ip = 0;
    net::parse_ipv4("127.0.0.1", ip);
    return net::make_address(ip, port);
}

// The stream server binds all local addresses, as the sender does: every test
// that binds runs only in the private network namespace.

// A receiver as the sender sees it: a control socket that sends SUBSCRIBE and
// gets the ACK, and an audio socket for AUDIO.
struct FakeReceiver {
    test::UdpPeer control;
    test::UdpPeer audio;

    uint16_t audio_port() const { return audio.port(); }
    void send_raw(uint16_t server_port, const std::vector<uint8_t>& bytes) const {
        control.send_to(server_at(server_port), bytes);
    }
    void subscribe(uint16_t server_port) const { subscribe_for(server_port, audio_port()); }
    void subscribe_for(uint16_t server_port, uint16_t port) const {
        control.send_to(server_at(server_port), build_subscribe(port));
    }
    // The next SUBSCRIBE_ACK's bytes, or nothing within the wait.
    std::optional<std::vector<uint8_t>> ack(int wait_ms = 3000) const {
        auto d = control.receive(wait_ms);
        if (!d) return std::nullopt;
        return d->bytes;
    }
    // Subscribes and returns the slot from the ACK (-1 when none came).
    int subscribe_slot(uint16_t server_port) const {
        subscribe(server_port);
        auto a = ack();
        return a && a->size() == kHeaderSize ? get_u16(a->data() + 16) : -1;
    }
    // The next AUDIO datagram, empty when none is waiting.
    std::vector<uint8_t> audio_datagram(int wait_ms = 1000) const {
        auto d = audio.receive(wait_ms);
        return d ? d->bytes : std::vector<uint8_t>{};
    }
};

// A stream server with its control thread and a clock the test moves by hand.
struct Harness {
    std::atomic<int64_t> clock_ms{0};
    StatusView view;
    StreamServer server;
    std::atomic<bool> running{true};
    std::thread control;

    explicit Harness(uint8_t channels = 2, uint32_t rate = 48000)
        : server(0, rate, channels, [this] { return clock_ms.load(); }) {
        EXPECT_TRUE(server.bind_control_socket());
        EXPECT_TRUE(server.bind_audio_socket());
        server.set_status(&view);
        control = std::thread([this] { server.serve_subscribers(running); });
    }
    ~Harness() {
        running = false;
        control.join();
    }
    uint16_t port() const { return server.port(); }
    // The console's title of the server's counts as they are now.
    std::string title() const {
        char t[192];
        format_status_title(t, sizeof t, server);
        return t;
    }
    // Waits (bounded) for the control thread to bring the table to `count`.
    bool wait_for_count(int count) const {
        return test::wait_until([&] { return server.subscriber_count() == count; }, 5000);
    }
};

std::vector<int16_t> ramp(size_t n, int start = 1) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int>(i));
    return v;
}

TEST(StreamServer, AckBytesAndSlots) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver a, b;
    a.subscribe(h.port());
    auto ack = a.ack();
    ASSERT_TRUE(ack);
    const std::vector<uint8_t> want = {'T', 'W', 'H', 'L', 1, 3, 1, 2, 0, 0, 0xBB, 0x80, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(*ack, want);
    EXPECT_EQ(h.title(), "Tidewhistler SENDER  |  1 receiver connected  |  0 AAC clients");

    // The version byte is not looked at; a refresh keeps the slot.
    auto sub = build_subscribe(a.audio_port());
    sub[4] = 2;
    a.send_raw(h.port(), std::vector<uint8_t>(sub.begin(), sub.end()));
    ack = a.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(get_u16(ack->data() + 16), 1);

    EXPECT_EQ(b.subscribe_slot(h.port()), 2);
    EXPECT_EQ(h.server.subscriber_count(), 2);
    EXPECT_EQ(h.title(), "Tidewhistler SENDER  |  2 receivers connected  |  0 AAC clients");
}

TEST(StreamServer, DropsWhatIsNoSubscribe) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver r;
    auto with_port = [](uint16_t port) {
        auto d = build_subscribe(port);
        return std::vector<uint8_t>(d.begin(), d.end());
    };
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Row> rows;
    rows.push_back({"19 bytes", with_port(7001)});
    rows.back().bytes.resize(19);
    rows.push_back({"other magic", with_port(7002)});
    rows.back().bytes[3] = 'X';
    rows.push_back({"SUBSCRIBE_ACK type", with_port(7003)});
    rows.back().bytes[5] = kPacketSubscribeAck;
    rows.push_back({"37 bytes, longer than the receive buffer", with_port(7004)});
    rows.back().bytes.resize(37);
    rows.push_back({"empty", {}});
    for (const Row& row : rows) r.send_raw(h.port(), row.bytes);

    // Had any of those been taken, this one would not be slot 1 or the
    // first ACK. 36 bytes still fit, and the port field may exceed the length.
    auto last = with_port(7005);
    last.resize(36);
    r.send_raw(h.port(), last);
    auto ack = r.ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(get_u16(ack->data() + 16), 1);
    EXPECT_EQ(h.server.subscriber_count(), 1);
    EXPECT_FALSE(r.ack(50));
}

TEST(StreamServer, OneEntryPerAudioAddressWhateverTheSourcePort) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver first, second;  // two source ports, one audio port
    first.subscribe(h.port());
    second.subscribe_for(h.port(), first.audio_port());
    auto a1 = first.ack();
    auto a2 = second.ack();  // each ACK goes back to its own source
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(get_u16(a1->data() + 16), 1);
    EXPECT_EQ(get_u16(a2->data() + 16), 1);
    EXPECT_EQ(h.server.subscriber_count(), 1);
}

TEST(StreamServer, EleventhReceiverGetsSlotZeroAndNoAudio) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    std::vector<std::unique_ptr<FakeReceiver>> rx;
    for (int i = 0; i < 11; ++i) rx.push_back(std::make_unique<FakeReceiver>());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rx[i]->subscribe_slot(h.port()), i + 1);
    EXPECT_EQ(rx[10]->subscribe_slot(h.port()), 0);
    EXPECT_EQ(h.title(), "Tidewhistler SENDER  |  10 receivers connected  |  0 AAC clients");
    EXPECT_EQ(h.server.subscriber_count(), 10);

    auto pcm = ramp(960);
    h.server.push_samples(pcm.data(), static_cast<int>(pcm.size()));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rx[i]->audio_datagram().size(), 1420u);
        EXPECT_EQ(rx[i]->audio_datagram().size(), 540u);
    }
    EXPECT_TRUE(rx[10]->audio_datagram(50).empty());
}

// Each receiver's datagrams leave from a socket of its own, yet every
// receiver hears AUDIO from one and the same port, never the stream port:
// newcomers that take the sockets of departed receivers included.
TEST(StreamServer, AudioLeavesFromOnePort) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    std::vector<std::unique_ptr<FakeReceiver>> rx;
    for (int i = 0; i < kMaxSubscribers + 3; ++i) rx.push_back(std::make_unique<FakeReceiver>());
    for (int i = 0; i < kMaxSubscribers; ++i) ASSERT_EQ(rx[i]->subscribe_slot(h.port()), i + 1);
    h.clock_ms = 2000;
    for (int i = 5; i < kMaxSubscribers; ++i) ASSERT_GT(rx[i]->subscribe_slot(h.port()), 0);
    h.clock_ms = 3001;
    ASSERT_TRUE(h.wait_for_count(5));
    for (int i = kMaxSubscribers; i < kMaxSubscribers + 3; ++i) ASSERT_GT(rx[i]->subscribe_slot(h.port()), 5);

    auto pcm = ramp(960);
    h.server.push_samples(pcm.data(), 960);
    std::optional<uint16_t> audio_port;
    for (int i = 0; i < kMaxSubscribers + 3; ++i) {
        SCOPED_TRACE(i);
        if (i < 5) {
            EXPECT_TRUE(rx[i]->audio_datagram(50).empty());  // expired
            continue;
        }
        for (size_t size : {1420u, 540u}) {
            auto d = rx[i]->audio.receive(1000);
            ASSERT_TRUE(d);
            EXPECT_EQ(d->bytes.size(), size);
            const uint16_t from = net::net_to_host16(d->from.port_be);
            EXPECT_NE(from, h.port());
            EXPECT_EQ(from, audio_port.value_or(from));
            audio_port = from;
        }
    }
}

TEST(StreamServer, CutsWholeFramesPerChannelCount) {
    TW_REQUIRE_PRIVATE_NETNS();
    struct Row {
        uint8_t channels;
        size_t samples;
        std::vector<size_t> datagram_samples;
    };
    const Row rows[] = {
        {2, 960, {700, 260}},  // 480 stereo frames: 350 + 130
        {1, 701, {700, 1}},       {3, 699, {699}},
        {8, 2 * 696, {696, 696}}, {6, 700, {696}},  // 4 samples, less than a frame, wait for the next call
        {0, 700, {700}},                            // no channel count is taken as mono
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.channels));
        Harness h(row.channels, 44100);
        const unsigned ch = row.channels ? row.channels : 1;
        FakeReceiver r;
        ASSERT_EQ(r.subscribe_slot(h.port()), 1);
        auto pcm = ramp(row.samples, -500);
        h.server.push_samples(pcm.data(), static_cast<int>(pcm.size()));
        size_t offset = 0;
        for (size_t i = 0; i < row.datagram_samples.size(); ++i) {
            const size_t n = row.datagram_samples[i];
            auto d = r.audio_datagram();
            ASSERT_EQ(d.size(), 20 + 2 * n);
            HeaderFields hd = read_header(d.data());
            EXPECT_EQ(hd.type, kPacketAudio);
            EXPECT_EQ(hd.sample_format, 1);
            EXPECT_EQ(hd.channels, ch);
            EXPECT_EQ(hd.sample_rate, 44100u);
            EXPECT_EQ(hd.sequence, i);
            EXPECT_EQ(hd.frames, n / ch);
            EXPECT_EQ(hd.payload_len, 2 * n);
            EXPECT_EQ(0, std::memcmp(d.data() + 20, pcm.data() + offset, 2 * n));  // PCM as captured
            offset += n;
        }
        EXPECT_TRUE(r.audio_datagram(50).empty());
    }
}

TEST(StreamServer, PartialFramesWaitForTheNextBuffer) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver r;
    ASSERT_EQ(r.subscribe_slot(h.port()), 1);
    const int16_t first[3] = {10, 11, 12};
    const int16_t second[1] = {13};
    h.server.push_samples(first, 3);
    h.server.push_samples(second, 1);
    auto d1 = r.audio_datagram();
    auto d2 = r.audio_datagram();
    ASSERT_EQ(d1.size(), 24u);
    ASSERT_EQ(d2.size(), 24u);
    const int16_t want2[2] = {12, 13};
    EXPECT_EQ(0, std::memcmp(d2.data() + 20, want2, 4));
    EXPECT_EQ(read_header(d2.data()).sequence, 1u);
}

TEST(StreamServer, SequenceIsSharedAndStartsAtFirstSentDatagram) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    auto pcm = ramp(960);
    // Nobody listens: meters and the buffer counter move, no sequence is used
    // and nothing is kept for later.
    h.server.push_samples(pcm.data(), 959);
    EXPECT_EQ(h.view.packets.load(), 1u);
    EXPECT_GT(h.view.peak[0].load(), 0.0f);

    FakeReceiver a, b;
    ASSERT_EQ(a.subscribe_slot(h.port()), 1);
    ASSERT_EQ(b.subscribe_slot(h.port()), 2);
    for (int i = 0; i < 3; ++i) h.server.push_samples(pcm.data(), 960);
    EXPECT_EQ(h.view.packets.load(), 4u);
    for (uint32_t seq = 0; seq < 6; ++seq) {
        SCOPED_TRACE(seq);
        auto da = a.audio_datagram();
        auto db = b.audio_datagram();
        ASSERT_FALSE(da.empty());
        EXPECT_EQ(da, db);  // same bytes, same sequence number, to both
        EXPECT_EQ(read_header(da.data()).sequence, seq);
        EXPECT_EQ(da.size(), seq % 2 == 0 ? 1420u : 540u);
    }
}

TEST(StreamServer, MetersSamplesNotFrames) {
    struct Row {
        uint8_t channels;
        std::vector<int16_t> samples;
        float left, right;
    };
    const Row rows[] = {
        {1, {-32768, 100}, 1.0f, 0.0f},
        {2, {16384, -8192, -100, 4096}, 0.5f, 0.25f},
        {3, {0, 16384, -32767, 8192}, 32767.0f / 32768.0f, 0.5f},  // meters mix channels
        {0, {-16384, 8192}, 0.5f, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.channels));
        StatusView view;
        StreamServer s(0, 48000, row.channels, [] { return int64_t{0}; });
        s.set_status(&view);
        s.push_samples(row.samples.data(), static_cast<int>(row.samples.size()));
        EXPECT_FLOAT_EQ(view.peak[0].load(), row.left);
        EXPECT_FLOAT_EQ(view.peak[1].load(), row.right);
        EXPECT_EQ(view.packets.load(), 1u);
    }
}

TEST(StreamServer, ExpiryAfterDatagramsUnderSteadyTraffic) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver a, b;
    ASSERT_EQ(a.subscribe_slot(h.port()), 1);
    h.clock_ms = 1;
    ASSERT_EQ(b.subscribe_slot(h.port()), 2);
    // The socket never falls quiet for a whole time-out here, yet the pass
    // runs after B's datagram: A (3001 ms silent) goes, B (3000 ms) stays.
    h.clock_ms = 3001;
    EXPECT_EQ(b.subscribe_slot(h.port()), 2);
    EXPECT_EQ(b.subscribe_slot(h.port()), 1);  // B moved into A's slot
    EXPECT_EQ(h.server.subscriber_count(), 1);
    EXPECT_EQ(h.title(), "Tidewhistler SENDER  |  1 receiver connected  |  0 AAC clients");
}

TEST(StreamServer, ExpiryOnQuietSocket) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver a;
    ASSERT_EQ(a.subscribe_slot(h.port()), 1);
    h.clock_ms = 3001;
    ASSERT_TRUE(h.wait_for_count(0));
    EXPECT_EQ(h.title(),
              "Tidewhistler SENDER  |  waiting for receiver on :" + std::to_string(h.port()) + "  |  0 AAC clients");
    auto pcm = ramp(960);
    h.server.push_samples(pcm.data(), 960);
    EXPECT_TRUE(a.audio_datagram(50).empty());
}

TEST(StreamServer, TitleTexts) {
    struct Row {
        unsigned receivers;
        size_t clients;
        const char* title;
    };
    const Row rows[] = {
        {0, 0, "Tidewhistler SENDER  |  waiting for receiver on :4464  |  0 AAC clients"},
        {1, 1, "Tidewhistler SENDER  |  1 receiver connected  |  1 AAC client"},
        {2, 0, "Tidewhistler SENDER  |  2 receivers connected  |  0 AAC clients"},
        {10, 3, "Tidewhistler SENDER  |  10 receivers connected  |  3 AAC clients"},
    };
    for (const Row& row : rows) {
        char title[192];
        format_status_title(title, sizeof title, row.receivers, 4464, row.clients);
        EXPECT_STREQ(title, row.title);
    }
    char small[24];
    format_status_title(small, sizeof small, 1, 4464, 0);
    EXPECT_STREQ(small, "Tidewhistler SENDER  | ");  // cut and terminated
}

// A stream server's title has its own port and counts the clients of the AAC
// server attached to it.
TEST(StreamServer, TitleCountsTheClientsOfTheAttachedAacServer) {
    TW_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(load_ffmpeg("")) << "FFmpeg's libraries are needed here";
    StreamServer s(4464, 48000, 2);
    auto title = [&] {
        char t[192];
        format_status_title(t, sizeof t, s);
        return std::string(t);
    };
    const std::string none = "Tidewhistler SENDER  |  waiting for receiver on :4464  |  0 AAC clients";
    EXPECT_EQ(title(), none) << "none attached";

    auto aac = std::make_unique<AacHttpServer>();
    const uint16_t aac_port = test::start_on_a_free_port(*aac);
    ASSERT_NE(aac_port, 0);
    AacHttpServer* server = aac.get();
    s.set_aac_server(std::move(aac));
    EXPECT_EQ(title(), none) << "attached, with no client";

    // A listener, as a player would be: its request answered with the head.
    SocketHandle client(net::open_tcp());
    net::set_recv_timeout_ms(client.sock, 3000);
    ASSERT_TRUE(net::connect_socket(client.sock, server_at(aac_port)));
    const std::string request = "GET /stream.aac HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(net::send_all(client.sock, request.data(), request.size()));
    ASSERT_EQ(test::receive_exactly(client.sock, kAacStreamHead.size()), kAacStreamHead) << "no head within the wait";
    ASSERT_EQ(server->client_count(), 1u);
    EXPECT_EQ(title(), "Tidewhistler SENDER  |  waiting for receiver on :4464  |  1 AAC client");
}

// The 'f' key attaches the AAC server while the capture and control threads
// run; both read the slot without a lock of their own.
TEST(StreamServer, AacServerAttachedWhileStreaming) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver r;
    ASSERT_EQ(r.subscribe_slot(h.port()), 1);
    std::atomic<bool> capturing{true};
    std::thread capture([&] {
        auto pcm = ramp(960);
        for (int i = 0; i < 200 && capturing.load(); ++i) h.server.push_samples(pcm.data(), 960);
    });
    auto aac = std::make_unique<AacHttpServer>();
    AacHttpServer* first = aac.get();
    h.server.set_aac_server(std::move(aac));
    h.server.set_aac_server(std::make_unique<AacHttpServer>());  // a second one is not taken
    EXPECT_EQ(h.server.aac_server(), first);
    FakeReceiver late;
    EXPECT_EQ(late.subscribe_slot(h.port()), 2);  // the control thread counts its clients
    capturing = false;
    capture.join();
    EXPECT_EQ(h.title(), "Tidewhistler SENDER  |  2 receivers connected  |  0 AAC clients");
}

// A device switch has two captures delivering at once: their buffers must
// come out whole, in one unbroken sequence, with no sample lost or doubled.
TEST(StreamServer, ConcurrentPushesBehaveAsOneAfterTheOther) {
    TW_REQUIRE_PRIVATE_NETNS();
    Harness h;
    FakeReceiver r;
    ASSERT_EQ(r.subscribe_slot(h.port()), 1);
    constexpr int kPushes = 40;
    constexpr int kSamples = 481;  // odd: every other call leaves half a frame pending
    std::vector<std::vector<uint8_t>> got;
    size_t samples_got = 0;
    std::thread reader([&] {
        while (samples_got < 2 * kPushes * kSamples - 1) {
            auto d = r.audio_datagram(3000);
            if (d.empty()) break;
            samples_got += (d.size() - 20) / 2;
            got.push_back(std::move(d));
        }
    });
    auto capture = [&](int16_t base) {
        auto pcm = ramp(kSamples, base);
        for (int i = 0; i < kPushes; ++i) h.server.push_samples(pcm.data(), kSamples);
    };
    std::thread one(capture, 1000), two(capture, -1000);
    one.join();
    two.join();
    reader.join();
    EXPECT_EQ(samples_got, 2u * kPushes * kSamples);  // even total: nothing left pending
    for (size_t i = 0; i < got.size(); ++i) {
        HeaderFields hd = read_header(got[i].data());
        ASSERT_EQ(hd.sequence, i);
        ASSERT_EQ(hd.payload_len, 4u * hd.frames);
    }
}

// A started AAC server hears every captured buffer, as frames, whether or not
// any receiver listens; its listener counts in the title.
TEST(StreamServer, FeedsAnAttachedAacServerWithoutReceivers) {
    TW_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(load_ffmpeg("")) << "FFmpeg's libraries are needed here";
    Harness h;
    auto aac = std::make_unique<AacHttpServer>();
    const uint16_t aac_port = test::start_on_a_free_port(*aac);
    ASSERT_NE(aac_port, 0);
    AacHttpServer* server = aac.get();
    h.server.set_aac_server(std::move(aac));

    SocketHandle client(net::open_tcp());
    net::set_recv_timeout_ms(client.sock, 3000);
    ASSERT_TRUE(net::connect_socket(client.sock, server_at(aac_port)));
    const std::string request = "GET /stream.aac HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(net::send_all(client.sock, request.data(), request.size()));
    ASSERT_TRUE(test::wait_until([&] { return server->client_count() == 1; }));
    EXPECT_EQ(h.title(),
              "Tidewhistler SENDER  |  waiting for receiver on :" + std::to_string(h.port()) + "  |  1 AAC client");
    // The connection counts from its accept, but audio reaches it only once the
    // server has taken it in, which it has when the head arrives.
    std::string got;
    test::receive_until(client.sock, got, kAacStreamHead.size());
    ASSERT_EQ(got, kAacStreamHead);

    AacEncoder reference;
    ASSERT_TRUE(reference.init(48000, 2));
    std::string expected(kAacStreamHead);
    for (int i = 0; i < 20; ++i) {
        const auto pcm = test::sine_frames(48000, {440, 660}, 0.5, 960, 960 * i);
        h.server.push_samples(pcm.data(), static_cast<int>(pcm.size()));
        const std::vector<uint8_t> chunk = reference.encode(pcm.data(), 960);
        if (!chunk.empty()) append_http_chunk(expected, chunk.data(), chunk.size());
    }
    ASSERT_GT(expected.size(), kAacStreamHead.size());
    EXPECT_EQ(h.server.subscriber_count(), 0);

    test::receive_until(client.sock, got, expected.size());
    EXPECT_EQ(got, expected);
}

TEST(StreamServer, StreamPortIsNotShared) {
    TW_REQUIRE_PRIVATE_NETNS();
    // Even a holder that allows address reuse keeps the port: the server
    // asks for none.
    net::Socket holder = net::open_udp();
    ASSERT_TRUE(net::bind_socket(holder, 0, 0, true));
    StreamServer s(net::local_port(holder), 48000, 2);
    EXPECT_FALSE(s.bind_control_socket());
    net::close_socket(holder);

    StreamServer unbound(0, 48000, 2);
    std::atomic<bool> running{true};
    unbound.serve_subscribers(running);  // no socket: returns at once
}

// The AUDIO sequence numbers that reach a socket, with the time of arrival,
// read on a thread of their own until the log goes.
class ArrivalLog {
public:
    using Clock = std::chrono::steady_clock;
    struct Arrival {
        uint32_t sequence;
        Clock::time_point at;
    };

    explicit ArrivalLog(const test::UdpPeer& socket)
        : reader_([this, &socket] {
              while (reading_.load()) {
                  auto d = socket.receive(100);
                  if (!d || d->bytes.size() < kHeaderSize) continue;
                  std::lock_guard<std::mutex> lock(mutex_);
                  arrivals_.push_back({read_header(d->bytes.data()).sequence, Clock::now()});
              }
          }) {}
    ~ArrivalLog() {
        reading_ = false;
        reader_.join();
    }
    std::vector<Arrival> between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Arrival> out;
        for (const Arrival& a : arrivals_)
            if (a.at >= from && a.at <= to) out.push_back(a);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};

// Receivers whose hosts left the LAN (a laptop closed, a link dropped) while
// they were still subscribed: their addresses answer no ARP request, and every
// datagram to them waits in the sender's kernel for a neighbour that never
// resolves. A third host stands in for two of them: it answers no ARP and
// subscribes from two addresses of its own, knowing the sender's link address.
TEST(StreamServerOnLan, UnreachableReceiversLeaveTheOthersStreamWhole) {
    TW_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(test::enter_fresh_netns());
    test::NetTopology lan;
    const test::NetHost* sender = lan.add_host("sender");
    const test::NetHost* listener = lan.add_host("listener");
    const test::NetHost* ghost = lan.add_host("ghost");
    ASSERT_TRUE(sender && listener && ghost);
    const std::vector<std::string> ghost_ips = {"10.77.1.101", "10.77.1.102"};

    // Read through ip: /sys shows the links of the namespace it was mounted in.
    std::string sender_mac;
    test::run_in(*sender, [&] { sender_mac = test::run_command("ip -br link show dev eth0 | awk '{printf $3}'"); });
    ASSERT_FALSE(sender_mac.empty());
    int ghost_setup = -1;
    test::run_in(*ghost, [&] {
        std::string commands = "sysctl -qw net.ipv4.conf.eth0.arp_ignore=8";
        for (const std::string& ip : ghost_ips) commands += " && ip addr add " + ip + "/24 dev eth0";
        commands += " && ip neigh replace " + sender->ip + " lladdr " + sender_mac + " dev eth0 nud permanent";
        test::run_command(commands, &ghost_setup);
    });
    ASSERT_EQ(ghost_setup, 0);

    std::unique_ptr<test::PatternSender> stream;
    test::run_in(*sender, [&] { stream = std::make_unique<test::PatternSender>(1); });
    ASSERT_TRUE(stream->ok());
    std::optional<test::UdpPeer> control, audio;
    test::run_in(*listener, [&] {
        control.emplace(listener->ip);
        audio.emplace(listener->ip);
    });
    std::vector<std::unique_ptr<test::UdpPeer>> ghosts;
    test::run_in(*ghost, [&] {
        for (const std::string& ip : ghost_ips) ghosts.push_back(std::make_unique<test::UdpPeer>(ip));
    });
    const net::Ipv4Address stream_at = net::make_address(test::ipv4(sender->ip), stream->port());
    auto subscribe = [&](bool with_ghosts) {
        control->send_to(stream_at, build_subscribe(audio->port()));
        if (with_ghosts)
            for (const auto& g : ghosts) g->send_to(stream_at, build_subscribe(0));
    };

    ArrivalLog log(*audio);
    subscribe(false);
    ASSERT_TRUE(test::wait_until([&] { return stream->subscribers() == 1; }));
    subscribe(true);
    ASSERT_TRUE(test::wait_until([&] { return stream->subscribers() == 3; }));
    // Long enough for the ghosts' queues to fill and for their neighbour
    // entries to fail and start again (about 3 s a round).
    const auto start = ArrivalLog::Clock::now();
    for (int second = 0; second < 5; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        subscribe(true);
    }
    const auto end = ArrivalLog::Clock::now();
    const std::vector<ArrivalLog::Arrival> got = log.between(start, end);
    EXPECT_EQ(stream->subscribers(), 3);
    test::run_in(*sender, [&] {
        for (const std::string& ip : ghost_ips) {
            const std::string neighbour = test::run_command("ip neigh show " + ip + " dev eth0");
            EXPECT_TRUE(neighbour.find("INCOMPLETE") != std::string::npos ||
                        neighbour.find("FAILED") != std::string::npos)
                << "the ghost was in reach: " << neighbour;
        }
    });

    ASSERT_FALSE(got.empty());
    size_t breaks = 0;
    uint32_t missing = 0;
    auto longest = std::max(got.front().at - start, end - got.back().at);
    for (size_t i = 1; i < got.size(); ++i) {
        const uint32_t step = got[i].sequence - got[i - 1].sequence;
        if (step != 1) {
            ++breaks;
            missing += step - 1;
        }
        longest = std::max(longest, got[i].at - got[i - 1].at);
    }
    using std::chrono::milliseconds;
    const auto longest_ms = std::chrono::duration_cast<milliseconds>(longest).count();
    const auto window_ms = std::chrono::duration_cast<milliseconds>(end - start).count();
    // A datagram every 5 ms on average: a second without one is a stall.
    EXPECT_LT(longest_ms, 1000) << got.size() << " datagrams in " << window_ms << " ms";
    EXPECT_EQ(breaks, 0u) << missing << " sequence numbers missing in " << got.size() << " datagrams";
    RecordProperty("datagrams", static_cast<int>(got.size()));
    RecordProperty("longest_silence_ms", static_cast<int>(longest_ms));
}

}  // namespace
}  // namespace tw
