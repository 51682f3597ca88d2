/*
 * Checks the datagrams a reporter sends to its hub and the rules for what it takes back. Status
 * and device reports are built, then read again through read_header and the parse functions, so
 * builder and parser are held to the same layout; a few fields are also read at fixed payload
 * offsets to pin the bytes themselves. The remaining tests cover the filter on incoming hub
 * datagrams and the timing of the periodic reports.
 */
#include "common/reporter/report_datagrams.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

const std::string kUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

TEST(ReportStatus, CarriesTheSnapshot) {
    HubStatusSnapshot s;
    s.role = 1;
    s.state = 2;
    s.sample_rate = 44100;
    s.channels = 2;
    s.current_peer_ip = "10.0.0.5";
    s.current_peer_port = 4464;
    // Peaks are scaled by 32767, cut to a whole number and limited to that maximum: 0.5 gives
    // 16383.5 and arrives as 16383, while 1.7 arrives as 32767.
    s.peak_l = 0.5f;
    s.peak_r = 1.7f;
    // Needs more than 32 bits, so a counter narrowed on the way would come back as 0.
    s.packets_rx = 1ULL << 40;
    s.packets_lost = 7;
    s.muted = true;
    auto d = build_report_status(kUuid, s, 17);
    HeaderFields h = read_header(d.data());
    EXPECT_EQ(h.type, kPacketStatus);
    EXPECT_EQ(h.payload_len, kStatusPayload);
    StatusInfo got;
    ASSERT_TRUE(parse_status(d.data() + kHeaderSize, h.payload_len, got));
    EXPECT_EQ(got.uuid, kUuid);
    EXPECT_EQ(got.role, 1);
    EXPECT_EQ(got.state, 2);
    EXPECT_EQ(got.sample_rate, 44100u);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.current_peer_ip, "10.0.0.5");
    EXPECT_EQ(got.current_peer_port, 4464);
    EXPECT_EQ(got.peak_l, 16383);
    EXPECT_EQ(got.peak_r, 32767);
    EXPECT_EQ(got.selected_device_index, 17);
    EXPECT_TRUE(got.muted);
    EXPECT_EQ(got.packets_rx, 1ULL << 40);
    EXPECT_EQ(got.packets_lost, 7u);

    struct Row {
        int index;
        uint16_t wire;
    };
    // The index travels as 16 bits, with 0xFFFF for no selection. Both negative indexes become
    // 0xFFFF, and so does 65535 itself, which leaves 65534 as the largest index that can be told
    // apart.
    for (Row r : {Row{-1, 0xFFFF}, Row{0, 0}, Row{0xFFFE, 0xFFFE}, Row{0xFFFF, 0xFFFF}, Row{-7, 0xFFFF}}) {
        SCOPED_TRACE(r.index);
        auto x = build_report_status(kUuid, HubStatusSnapshot{}, r.index);
        EXPECT_EQ(get_u16(x.data() + kHeaderSize + 68), r.wire);
    }
}

TEST(ReportDevices, CutToSixteenAndSelectedWithinTheList) {
    std::vector<EndpointDevice> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back({"dev" + std::to_string(i), static_cast<uint8_t>(i % 8), i == 3});
    struct Row {
        int index;
        uint8_t selected;
    };
    // The index is checked against the sixteen devices sent, not the twenty given: 17 names a real
    // device but goes out as 255, the value for none, and 15 is the last that survives.
    for (Row r : {Row{17, 255}, Row{15, 15}, Row{3, 3}, Row{-1, 255}, Row{16, 255}}) {
        SCOPED_TRACE(r.index);
        auto d = build_report_devices(kUuid, twenty, r.index);
        HeaderFields h = read_header(d.data());
        ASSERT_EQ(d.size(), kHeaderSize + 40 + 66 * 16);
        DevicesInfo got;
        ASSERT_TRUE(parse_devices(d.data() + kHeaderSize, h.payload_len, got));
        EXPECT_EQ(got.uuid, kUuid);
        EXPECT_EQ(got.selected, r.selected);
        ASSERT_EQ(got.devices.size(), 16u);
        EXPECT_EQ(got.devices[15].name, "dev15");
        EXPECT_EQ(got.devices[7].channels, 7);
        EXPECT_TRUE(got.devices[3].is_default);
        EXPECT_FALSE(got.devices[4].is_default);
    }
    // Three devices: index 2 is in range, 3 is not.
    std::vector<EndpointDevice> three(twenty.begin(), twenty.begin() + 3);
    EXPECT_EQ(build_report_devices(kUuid, three, 2)[kHeaderSize + 37], 2);
    EXPECT_EQ(build_report_devices(kUuid, three, 3)[kHeaderSize + 37], 255);
    // With no devices there is no datagram at all, rather than one with a count of zero.
    EXPECT_TRUE(build_report_devices(kUuid, {}, 0).empty());
}

TEST(AcceptHubDatagram, OnlyTheHubsAddressAndAWholeEnvelope) {
    uint32_t hub_ip = 0, other_ip = 0;
    net::parse_ipv4("10.0.0.2", hub_ip);
    net::parse_ipv4("10.0.0.3", other_ip);
    const net::Ipv4Address hub = net::make_address(hub_ip, 4465);

    auto ack = build_subscribe_ack(2, 48000, 1);  // any type passes the reporter
    std::vector<uint8_t> good(ack.begin(), ack.end());
    auto command = build_command({"x", kCommandMute, 1});
    std::vector<uint8_t> with_payload(command.begin(), command.end());
    std::vector<uint8_t> short_payload(with_payload.begin(), with_payload.end() - 1);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] = 'X';
    // An ack is a bare header of 20 bytes, so this is one byte less than the smallest envelope.
    std::vector<uint8_t> nineteen(good.begin(), good.end() - 1);
    std::vector<uint8_t> extra = with_payload;
    extra.push_back(0);

    struct Row {
        const char* name;
        net::Ipv4Address from;
        const std::vector<uint8_t>* bytes;
        bool accepted;
    };
    const Row rows[] = {
        {"hub, header only", hub, &good, true},
        {"hub, with payload", hub, &with_payload, true},
        {"hub, bytes beyond the payload", hub, &extra, true},
        {"other host", net::make_address(other_ip, 4465), &good, false},
        {"hub host, other port", net::make_address(hub_ip, 4466), &good, false},
        {"19 bytes", hub, &nineteen, false},
        {"wrong magic", hub, &bad_magic, false},
        {"payload_len beyond the bytes", hub, &short_payload, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(accept_hub_datagram(r.from, hub, r.bytes->data(), r.bytes->size()), r.accepted);
    }
}

TEST(ReportSchedule, Boundaries) {
    ReportSchedule s;
    s.started(1000);
    // Both periods run from started(1000), and the boundary itself is due: 1000 + 500 for status,
    // 1000 + 30000 for register.
    EXPECT_FALSE(s.status_due(1499));
    EXPECT_TRUE(s.status_due(1500));
    EXPECT_FALSE(s.register_due(30999));
    EXPECT_TRUE(s.register_due(31000));
}

}  // namespace
}  // namespace tw
