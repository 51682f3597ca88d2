#include "common/protocol/datagrams.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "common/protocol/fixed_field.hpp"
#include "common/protocol/udp_socket.hpp"
#include "tests/support/netns.hpp"

namespace tw {
namespace {

TEST(Levels, EncodeAndDecode) {
    struct Row {
        float in;
        uint16_t out;
    };
    const Row rows[] = {{-0.5f, 0},
                        {0.0f, 0},
                        {0.5f, 16383},
                        {1.0f, 32767},
                        {1.7f, 32767},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 32767},
                        // 0.5 + 2^-16 times 32767 is 16383.99998: a product rounded to
                        // float first would make it 16384.
                        {0x1.0002p-1f, 16383}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(encode_level(r.in), r.out);
    }
    EXPECT_FLOAT_EQ(decode_level(32767), 1.0f);
    EXPECT_FLOAT_EQ(decode_level(0), 0.0f);
}

TEST(Indexes, SixteenAndEightBit) {
    struct Row {
        long long provider;
        uint16_t status;
        uint8_t devices_of_three;
    };
    const Row rows[] = {{3, 3, 255},          {-1, 0xFFFF, 255},       {2, 2, 2}, {0, 0, 0}, {65534, 65534, 255},
                        {65535, 0xFFFF, 255}, {1LL << 40, 0xFFFF, 255}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.provider);
        EXPECT_EQ(encode_index16(r.provider), r.status);
        EXPECT_EQ(encode_selected_index(r.provider, 3), r.devices_of_three);
    }
}

TEST(TextFields, CutPadAndRead) {
    uint8_t f[5];
    std::memset(f, 0xAA, sizeof f);
    copy_fixed_field(f, 5, "abc");
    const uint8_t want[5] = {'a', 'b', 'c', 0, 0};
    EXPECT_EQ(0, std::memcmp(f, want, 5));
    EXPECT_EQ(get_text(f, 5), "abc");

    std::string forty(40, 'x');
    uint8_t u[36];
    copy_fixed_field(u, 36, forty);
    EXPECT_EQ(get_text(u, 36), std::string(36, 'x'));  // no terminator, read bounded

    uint8_t empty[36] = {};
    EXPECT_EQ(get_text(empty, 36), "");
}

TEST(Envelope, Rules) {
    auto sub = build_subscribe(50000);  // payload_len field holds a port
    EXPECT_TRUE(envelope_ok(sub.data(), 20, false));
    // The same 20 bytes fail once the length field is compared with the payload: 50000 cannot
    // match a datagram that carries none. SUBSCRIBE therefore has to be checked with false.
    EXPECT_FALSE(envelope_ok(sub.data(), 20, true));
    EXPECT_FALSE(envelope_ok(sub.data(), 19, false));

    auto cmd = build_command({"u", 2, 1});
    EXPECT_TRUE(envelope_ok(cmd.data(), cmd.size()));
    EXPECT_FALSE(envelope_ok(cmd.data(), cmd.size() - 1));
    cmd[4] = 2;  // the version is never checked
    EXPECT_TRUE(envelope_ok(cmd.data(), cmd.size()));
    cmd[0] = 'X';
    EXPECT_FALSE(envelope_ok(cmd.data(), cmd.size()));
}

TEST(Envelope, OneCheckWithTheTypeForEveryReader) {
    const auto cmd_array = build_command({"u", 2, 1});
    const std::vector<uint8_t> cmd(cmd_array.begin(), cmd_array.end());
    const auto sub_array = build_subscribe(50000);
    const std::vector<uint8_t> sub(sub_array.begin(), sub_array.end());
    auto edited = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
        d[at] = v;
        return d;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> datagram;
        size_t len;
        int type;  // -1: any type
        PayloadCheck check;
        bool ok;
    };
    const Row rows[] = {
        {"whole COMMAND, any type", cmd, 60, -1, PayloadCheck::stated_length, true},
        {"whole COMMAND as a COMMAND", cmd, 60, kPacketCommand, PayloadCheck::stated_length, true},
        {"bytes behind the payload are ignored", cmd, 68, kPacketCommand, PayloadCheck::stated_length, true},
        {"another type", cmd, 60, kPacketAssignment, PayloadCheck::stated_length, false},
        {"payload cut", cmd, 59, kPacketCommand, PayloadCheck::stated_length, false},
        {"payload cut, length not checked", cmd, 20, kPacketCommand, PayloadCheck::none, true},
        {"19 bytes", cmd, 19, kPacketCommand, PayloadCheck::none, false},
        {"foreign magic", edited(cmd, 3, 'X'), 60, -1, PayloadCheck::stated_length, false},
        {"any version", edited(cmd, 4, 9), 60, kPacketCommand, PayloadCheck::stated_length, true},
        {"SUBSCRIBE: a port in payload_len", sub, 20, kPacketSubscribe, PayloadCheck::none, true},
        {"SUBSCRIBE read as if it stated a payload", sub, 20, kPacketSubscribe, PayloadCheck::stated_length, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> d = r.datagram;
        d.resize(d.size() + 8, 0xEE);  // bytes behind the stated payload
        HeaderFields h;
        h.type = 0x77;
        const bool ok = r.type < 0 ? read_envelope(d.data(), r.len, h, r.check)
                                   : read_envelope(d.data(), r.len, static_cast<uint8_t>(r.type), h, r.check);
        EXPECT_EQ(ok, r.ok);
        if (ok) {
            EXPECT_EQ(h.type, d[5]);
            EXPECT_EQ(h.payload_len, get_u16(d.data() + 18));
        } else {
            EXPECT_EQ(h.type, 0x77);  // untouched
        }
    }
}

TEST(Audio, SamplesPerDatagramAndBytes) {
    struct Row {
        unsigned channels;
        size_t samples;
    };
    // The limit is 700 samples cut down to whole frames: 3 channels give 233 * 3 = 699, 6 give 116
    // * 6 = 696 and 8 give 87 * 8 = 696. Zero channels must not divide by zero and gives the mono
    // result.
    const Row rows[] = {{1, 700}, {2, 700}, {3, 699}, {4, 700}, {5, 700}, {6, 696}, {7, 700}, {8, 696}, {0, 700}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.channels);
        EXPECT_EQ(max_audio_samples(r.channels), r.samples);
    }
    int16_t pcm[700];
    for (int i = 0; i < 700; ++i) pcm[i] = static_cast<int16_t>(i - 350);
    uint8_t d[kMaxAudioDatagram];
    // 20 header bytes plus 700 samples of 2 bytes make 1420.
    ASSERT_EQ(write_audio(d, 2, 48000, 0x01020304, pcm, 700), 1420u);
    // 0xBB80 is the rate 48000, and the sequence follows in the next four bytes. 0x015E is 350,
    // the frame count of 700 stereo samples, and 0x0578 is 1400, the payload bytes.
    const uint8_t head[20] = {'T', 'W', 'H', 'L', 1, 1, 1, 2, 0, 0, 0xBB, 0x80, 1, 2, 3, 4, 0x01, 0x5E, 0x05, 0x78};
    EXPECT_EQ(0, std::memcmp(d, head, 20));
    // -350 is 0xFEA2 in 16 bits, so 0xA2 comes first and 0xFE second.
    EXPECT_EQ(d[20], static_cast<uint8_t>(-350 & 0xFF));  // little-endian PCM
    EXPECT_EQ(d[21], static_cast<uint8_t>((-350 >> 8) & 0xFF));
}

TEST(Subscribe, HeaderOnlyDatagrams) {
    auto s = build_subscribe(0x1234);
    const uint8_t want_s[20] = {'T', 'W', 'H', 'L', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    EXPECT_EQ(0, std::memcmp(s.data(), want_s, 20));
    auto a = build_subscribe_ack(2, 44100, 10);
    const uint8_t want_a[20] = {'T', 'W', 'H', 'L', 1, 3, 1, 2, 0, 0, 0xAC, 0x44, 0, 0, 0, 0, 0, 10, 0, 0};
    EXPECT_EQ(0, std::memcmp(a.data(), want_a, 20));

    uint16_t port = 0;
    EXPECT_TRUE(parse_subscribe(s.data(), s.size(), port));
    EXPECT_EQ(port, 0x1234);
    EXPECT_FALSE(parse_subscribe(a.data(), a.size(), port));
    SubscribeAckInfo ack;
    EXPECT_TRUE(parse_subscribe_ack_fields(a.data(), a.size(), ack));
    EXPECT_EQ(ack.channels, 2);
    EXPECT_EQ(ack.sample_rate, 44100u);
    EXPECT_EQ(ack.slot, 10);
    EXPECT_FALSE(parse_subscribe_ack_fields(s.data(), s.size(), ack));
    EXPECT_FALSE(parse_subscribe_ack_fields(a.data(), 19, ack));
}

TEST(Register, BytesAndRoundTrip) {
    RegisterInfo in{1, 0, 0xBEEF, std::string(36, 'a'), "host", std::string(40, 'n')};
    auto d = build_register(in);
    // 20 header bytes and 104 of payload: 4 bytes up to the port, 36 of uuid from offset 24, 32 of
    // host name from 60 and 32 of name from 92.
    ASSERT_EQ(d.size(), 124u);
    HeaderFields h = read_header(d.data());
    EXPECT_EQ(h.type, kPacketRegister);
    EXPECT_EQ(h.payload_len, 104);
    EXPECT_EQ(d[20], 1);
    EXPECT_EQ(d[22], 0xBE);
    EXPECT_EQ(d[23], 0xEF);
    EXPECT_EQ(d[60], 'h');
    EXPECT_EQ(d[64], 0);
    EXPECT_EQ(d[92 + 31], 'n');  // the 40-byte name fills all 32 bytes
    RegisterInfo out;
    ASSERT_TRUE(parse_register(d.data() + 20, h.payload_len, out));
    EXPECT_EQ(out.name, std::string(32, 'n'));
    EXPECT_EQ(out.uuid, in.uuid);
    EXPECT_EQ(out.hostname, "host");
    EXPECT_EQ(out.port, 0xBEEF);
    // One byte short of the fixed 104 is refused, although the bytes themselves are still valid.
    EXPECT_FALSE(parse_register(d.data() + 20, 103, out));
}

TEST(Status, BytesAndRoundTrip) {
    StatusInfo in;
    in.uuid = "u-1";
    in.role = 1;
    in.state = 2;
    in.sample_rate = 48000;
    in.channels = 2;
    in.current_peer_port = 4464;
    in.current_peer_ip = "192.168.1.20";
    in.peak_l = encode_level(0.5f);
    in.peak_r = encode_level(1.0f);
    in.selected_device_index = 3;
    in.muted = true;
    in.packets_rx = 0x0102030405060708ULL;
    in.packets_lost = 7;
    auto d = build_status(in);
    // 20 header bytes plus a fixed payload of 88. Integers in the payload are big-endian too, and
    // the offsets below count from the start of the datagram.
    ASSERT_EQ(d.size(), 108u);
    EXPECT_EQ(get_u16(d.data() + 18), 88);
    EXPECT_EQ(d[56], 1);
    EXPECT_EQ(d[57], 2);
    EXPECT_EQ(get_u32(d.data() + 60), 48000u);
    EXPECT_EQ(d[64], 2);
    EXPECT_EQ(get_u16(d.data() + 66), 4464);
    EXPECT_EQ(get_text(d.data() + 68, 16), "192.168.1.20");
    EXPECT_EQ(get_u16(d.data() + 84), 16383);
    EXPECT_EQ(get_u16(d.data() + 86), 32767);
    EXPECT_EQ(get_u16(d.data() + 88), 3);
    EXPECT_EQ(get_u16(d.data() + 90), 1);
    // Bytes 92 and 99 are the two ends of packets_rx, whose eight bytes run from 01 to 08; swapped
    // byte order would exchange them.
    EXPECT_EQ(d[92], 1);
    EXPECT_EQ(d[99], 8);
    EXPECT_EQ(get_u64(d.data() + 100), 7u);
    StatusInfo out;
    ASSERT_TRUE(parse_status(d.data() + 20, 88, out));
    EXPECT_EQ(out.packets_rx, in.packets_rx);
    EXPECT_EQ(out.current_peer_ip, in.current_peer_ip);
    EXPECT_TRUE(out.muted);
    EXPECT_FALSE(parse_status(d.data() + 20, 87, out));
}

TEST(Assignment, LargestAndRejected) {
    AssignmentInfo in{"recv", true, {{"10.0.0.1", 4464}, {"10.0.0.2", 5000}, {"10.0.0.3", 1}, {"10.0.0.4", 2}}};
    auto d = build_assignment(in);
    ASSERT_EQ(d.size(), 140u);
    EXPECT_EQ(get_u16(d.data() + 18), 120);
    EXPECT_EQ(d[56], 4);
    EXPECT_EQ(d[57], 1);
    EXPECT_EQ(get_text(d.data() + 80, 16), "10.0.0.2");
    EXPECT_EQ(get_u16(d.data() + 96), 5000);
    AssignmentInfo out;
    ASSERT_TRUE(parse_assignment(d.data() + 20, 120, out));
    ASSERT_EQ(out.entries.size(), 4u);
    EXPECT_EQ(out.entries[3].ip, "10.0.0.4");

    d[56] = 5;  // claims five entries: rejected whatever the length
    EXPECT_FALSE(parse_assignment(d.data() + 20, 120, out));
    d[56] = 4;
    EXPECT_FALSE(parse_assignment(d.data() + 20, 119, out));

    auto none = build_assignment({"recv", false, {}});
    EXPECT_EQ(none.size(), 60u);

    // The pieces, for a reader with rules of its own: the fixed part takes any
    // count, and an entry only where its bytes are.
    d[56] = 5;
    AssignmentHead head;
    ASSERT_TRUE(parse_assignment_head(d.data() + 20, 120, head));
    EXPECT_EQ(head.uuid, "recv");
    EXPECT_EQ(head.count, 5);
    EXPECT_TRUE(head.has_route);
    EXPECT_FALSE(parse_assignment_head(d.data() + 20, 39, head));
    RouteEntryInfo e;
    ASSERT_TRUE(parse_route_entry(d.data() + 20, 60, 0, e));
    EXPECT_EQ(e.ip, "10.0.0.1");
    EXPECT_EQ(e.port, 4464);
    ASSERT_TRUE(parse_route_entry(d.data() + 20, 120, 3, e));
    EXPECT_EQ(e.ip, "10.0.0.4");
    EXPECT_FALSE(parse_route_entry(d.data() + 20, 59, 0, e));
    EXPECT_FALSE(parse_route_entry(d.data() + 20, 119, 3, e));
    EXPECT_FALSE(parse_route_entry(d.data() + 20, 120, 4, e));
}

TEST(Devices, LargestAndRejected) {
    DevicesInfo in;
    in.uuid = "s";
    in.selected = 2;
    for (int i = 0; i < 16; ++i) in.devices.push_back({"dev" + std::to_string(i), 2, i == 1});
    auto d = build_devices(in);
    // 20 + 40 + 16 * 66 is 1116. Each entry has 64 bytes of name, then one of channels and one for
    // the default mark, so adding 66 to the first entry's offsets reaches dev1.
    ASSERT_EQ(d.size(), 1116u);
    EXPECT_EQ(d[56], 16);
    EXPECT_EQ(d[57], 2);
    EXPECT_EQ(get_text(d.data() + 60 + 66, 64), "dev1");
    EXPECT_EQ(d[124 + 66], 2);
    EXPECT_EQ(d[125 + 66], 1);
    DevicesInfo out;
    ASSERT_TRUE(parse_devices(d.data() + 20, 1096, out));
    EXPECT_EQ(out.devices.size(), 16u);
    EXPECT_TRUE(out.devices[1].is_default);
    // Seventeen is one more than the largest list; the count is refused before it can lead past
    // the payload.
    d[56] = 17;
    EXPECT_FALSE(parse_devices(d.data() + 20, 1096, out));
}

TEST(Command, Bytes) {
    auto d = build_command({"abc", kCommandSelectDevice, 2});
    // The final 40 is the payload length: 36 bytes of uuid, then the command byte at 56, a zero at
    // 57 and the 16-bit argument at 58.
    const uint8_t head[20] = {'T', 'W', 'H', 'L', 1, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40};
    EXPECT_EQ(0, std::memcmp(d.data(), head, 20));
    EXPECT_EQ(get_text(d.data() + 20, 36), "abc");
    EXPECT_EQ(d[56], 1);
    EXPECT_EQ(d[57], 0);
    EXPECT_EQ(get_u16(d.data() + 58), 2);
}

TEST(UdpSocket, EphemeralBindAndBusyPort) {
    TW_REQUIRE_PRIVATE_NETNS();  // bind_udp_socket binds all addresses
    SocketHandle a;
    ASSERT_TRUE(bind_udp_socket(a.sock, 0));
    uint16_t port = net::local_port(a.sock);
    EXPECT_NE(port, 0);
    // Starts as something other than kInvalidSocket, so the check below proves that the failed
    // bind reset it.
    net::Socket b = 123;
    EXPECT_FALSE(bind_udp_socket(b, port));  // held by `a`: no silent sharing
    EXPECT_EQ(b, net::kInvalidSocket);
}

TEST(UdpSocket, OverlongDatagramIsReportedTruncated) {
    TW_REQUIRE_PRIVATE_NETNS();  // bind_udp_socket binds all addresses
    SocketHandle rx, tx;
    ASSERT_TRUE(bind_udp_socket(rx.sock, 0));
    ASSERT_TRUE(bind_udp_socket(tx.sock, 0));
    uint32_t lo = 0;
    ASSERT_TRUE(net::parse_ipv4("127.0.0.1", lo));
    auto to = net::make_address(lo, net::local_port(rx.sock));
    uint8_t big[40] = {};
    uint8_t buf[36];
    // 36 bytes fill the receive buffer exactly and 37 exceed it by one. The first must arrive as
    // ok, so a full buffer alone is no sign of truncation.
    ASSERT_TRUE(net::send_datagram(tx.sock, big, 36, to));
    ASSERT_TRUE(net::send_datagram(tx.sock, big, 37, to));
    net::RecvResult r1 = net::recv_datagram_wait(rx.sock, buf, sizeof buf, 1000);
    EXPECT_EQ(r1.status, net::RecvStatus::ok);
    EXPECT_EQ(r1.size, 36u);
    net::RecvResult r2 = net::recv_datagram_wait(rx.sock, buf, sizeof buf, 1000);
    EXPECT_EQ(r2.status, net::RecvStatus::truncated);
}

// Sockets that send side by side, each with a send buffer of its own, from one
// port that a socket asking for no sharing cannot take from them.
TEST(UdpSocket, SendersShareOneEphemeralPort) {
    TW_REQUIRE_PRIVATE_NETNS();  // bind_udp_senders binds all addresses
    std::array<net::Socket, 4> senders;
    ASSERT_TRUE(bind_udp_senders(senders, 1 << 16));
    const uint16_t port = net::local_port(senders[0]);
    EXPECT_NE(port, 0);
    SocketHandle rx;
    ASSERT_TRUE(bind_udp_socket(rx.sock, 0));
    uint32_t lo = 0;
    ASSERT_TRUE(net::parse_ipv4("127.0.0.1", lo));
    const auto to = net::make_address(lo, net::local_port(rx.sock));
    for (size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE(i);
        const uint8_t byte = static_cast<uint8_t>(i);
        EXPECT_NE(senders[i], net::kInvalidSocket);
        EXPECT_TRUE(net::send_datagram_now(senders[i], &byte, 1, to));
        uint8_t buf[4];
        net::RecvResult r = net::recv_datagram_wait(rx.sock, buf, sizeof buf, 1000);
        ASSERT_EQ(r.status, net::RecvStatus::ok);
        EXPECT_EQ(buf[0], byte);
        EXPECT_EQ(net::net_to_host16(r.from.port_be), port);
    }
    net::Socket other = 123;
    EXPECT_FALSE(bind_udp_socket(other, port));
    for (net::Socket& s : senders) net::close_socket(s);
}

// Two groups of senders never end up on one port, even where the system has
// a single ephemeral port to give (each would otherwise be told it is free
// while it is still shared by the other); each socket has the send buffer asked for.
TEST(UdpSocket, TwoGroupsOfSendersNeverShareAPort) {
    TW_REQUIRE_PRIVATE_NETNS();
    ASSERT_TRUE(test::enter_fresh_netns());
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 40000\n";
    std::array<net::Socket, 3> first, second;
    ASSERT_TRUE(bind_udp_senders(first, 1 << 16));
    EXPECT_EQ(net::local_port(first[0]), 40000);
    for (net::Socket s : first) {
        int size = 0;
        socklen_t len = sizeof size;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
        EXPECT_GE(size, 1 << 16);
    }
    EXPECT_FALSE(bind_udp_senders(second, 1 << 16)) << "the only port is the first group's";
    for (net::Socket s : second) EXPECT_EQ(s, net::kInvalidSocket) << "a failed group keeps no socket";
    for (net::Socket& s : first) net::close_socket(s);
}

}  // namespace
}  // namespace tw
