#include "hub/endpoint_registry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "common/protocol/datagrams.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const std::string kUuid = "0f0e0d0c-0b0a-4908-8706-050403020100";

RegisterInfo reg(const std::string& uuid, uint8_t role, const std::string& name = "", uint16_t port = 4464,
                 uint8_t flags = 0) {
    RegisterInfo i;
    i.role = role;
    i.flags = flags;
    i.port = port;
    i.uuid = uuid;
    i.hostname = "host-" + name;
    i.name = name;
    return i;
}

StatusInfo status(const std::string& uuid, uint8_t role = 0) {
    StatusInfo s;
    s.uuid = uuid;
    s.role = role;
    s.state = kStateStreaming;
    s.sample_rate = 48000;
    s.channels = 2;
    s.current_peer_port = 4464;
    s.current_peer_ip = "10.0.0.9";
    s.peak_l = 16383;
    s.peak_r = 32767;
    s.selected_device_index = 1;
    s.muted = true;
    s.packets_rx = 0x0102030405060708ULL;
    s.packets_lost = 7;
    return s;
}

// A STATUS as the hub reads it off the wire.
StatusInfo parsed(const std::array<uint8_t, kStatusSize>& datagram) {
    StatusInfo s;
    EXPECT_TRUE(parse_status(datagram.data() + kHeaderSize, datagram.size() - kHeaderSize, s));
    return s;
}

struct EndpointRegistryTest : testing::Test {
    // Declared before registry, whose clock callback reads it. It is atomic because the sweep
    // thread calls that clock from another thread.
    std::atomic<int64_t> now{5000};
    EndpointRegistry registry{[this] { return now.load(); }};

    Endpoint record(const std::string& uuid = kUuid) {
        Endpoint e;
        EXPECT_TRUE(registry.get(uuid, &e));
        return e;
    }
    std::string warnings_of(const auto& fn) {
        // Takes everything written to stderr while fn runs, so an empty result means no output at
        // all. Google Test allows one such capture at a time, so calls must not be nested.
        CaptureStderr();
        fn();
        return GetCapturedStderr();
    }
};

TEST_F(EndpointRegistryTest, RegisterCreatesARecordFromItsFields) {
    std::optional<Endpoint> back = registry.register_endpoint(reg(kUuid, 0, "studio", 5000, 0xFF), "10.0.0.2", 40001);
    Endpoint e = record();
    EXPECT_EQ(e.uuid, kUuid);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->uuid, kUuid);
    EXPECT_EQ(e.status.role, 0);
    EXPECT_EQ(e.hostname, "host-studio");
    EXPECT_EQ(e.name, "studio");
    EXPECT_EQ(e.port, 5000);
    EXPECT_TRUE(e.aac_available);
    EXPECT_EQ(e.ip, "10.0.0.2");
    EXPECT_EQ(e.udp_port, 40001);
    EXPECT_EQ(e.last_seen, 5000);
    EXPECT_EQ(e.selected_device_index, -1);
    EXPECT_EQ(e.status.state, kStateIdle);
    EXPECT_TRUE(e.devices.empty());
    EXPECT_FALSE(e.uuid_collision);

    // Only bit 0 of the flags counts; other roles are stored as sent.
    registry.register_endpoint(reg(kUuid, 7, "studio", 5000, 0xFE), "10.0.0.2", 40001);
    EXPECT_FALSE(record().aac_available);
    EXPECT_EQ(record().status.role, 7);
    EXPECT_FALSE(registry.get("unknown", nullptr));
    EXPECT_TRUE(registry.get(kUuid, nullptr));
}

// The hub tells a sender's receivers when a datagram brings it online for
// the route choice: its record new, or silent for more than the offline limit.
TEST_F(EndpointRegistryTest, EachDatagramSaysWhetherItBroughtASenderOnline) {
    const std::string other = "1f0e0d0c-0b0a-4908-8706-050403020101";
    enum Kind { kRegister, kStatus, kDevices };
    struct Step {
        const char* what;
        int64_t later_ms;
        Kind kind;
        std::string uuid;
        uint8_t role;
        uint16_t port;
        bool came_online;
    };
    const int64_t limit = EndpointRegistry::kOnlineMs;
    const Step steps[] = {
        {"first REGISTER of a sender", 0, kRegister, kUuid, 0, 4464, true},
        {"again", 0, kRegister, kUuid, 0, 4464, false},
        {"STATUS at the limit", limit, kStatus, kUuid, 0, 4464, false},
        {"DEVICES at the limit", limit, kDevices, kUuid, 0, 4464, false},
        {"STATUS one past the limit", limit + 1, kStatus, kUuid, 0, 4464, true},
        {"DEVICES one past the limit", limit + 1, kDevices, kUuid, 0, 4464, true},
        {"REGISTER one past the limit", limit + 1, kRegister, kUuid, 0, 4464, true},
        {"a receiver's first REGISTER", 0, kRegister, other, 1, 5000, false},
        {"a receiver after a silence", limit + 1, kStatus, other, 1, 5000, false},
        {"a STATUS of an unknown UUID", 0, kStatus, "2f0e0d0c-0b0a-4908-8706-050403020102", 0, 4464, false},
        {"a sender with no stream port is not listed", limit + 1, kRegister, kUuid, 0, 0, false},
        {"its port given", 0, kRegister, kUuid, 0, 4464, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        now += s.later_ms;
        bool came_online = !s.came_online;
        CaptureStderr();
        switch (s.kind) {
            case kRegister:
                EXPECT_TRUE(registry.register_endpoint(reg(s.uuid, s.role, "", s.port), "10.0.0.2", 1, &came_online));
                break;
            case kStatus:
                came_online = registry.update_status(status(s.uuid, s.role), "10.0.0.2", 1);
                break;
            case kDevices:
                came_online = registry.update_devices(s.uuid, {{"mic", 2, true}}, 0);
                break;
        }
        GetCapturedStderr();
        EXPECT_EQ(came_online, s.came_online);
    }

    // A full registry that turns a new sender away brings nobody online.
    EndpointRegistry small{[this] { return now.load(); }, EndpointRegistry::kStaleMs, 1};
    bool came_online = false;
    ASSERT_TRUE(small.register_endpoint(reg(kUuid, 0), "10.0.0.2", 1, &came_online));
    EXPECT_TRUE(came_online);
    CaptureStderr();
    EXPECT_FALSE(small.register_endpoint(reg(other, 0), "10.0.0.2", 1, &came_online));
    GetCapturedStderr();
    EXPECT_FALSE(came_online);
    EXPECT_TRUE(small.register_endpoint(reg(kUuid, 0), "10.0.0.2", 1).has_value()) << "the flag is optional";
}

TEST_F(EndpointRegistryTest, StatusAndDevicesForAnUnregisteredUuidChangeNothing) {
    std::string said = warnings_of([&] {
        registry.update_status(status(kUuid), "10.0.0.2", 1);
        registry.update_devices(kUuid, {{"mic", 2, true}}, 0);
    });
    EXPECT_EQ(said, "");
    EXPECT_TRUE(registry.snapshot().empty());
}

TEST_F(EndpointRegistryTest, StatusFieldsAreStoredAsDecoded) {
    registry.register_endpoint(reg(kUuid, 1), "10.0.0.2", 40001);
    now = 6000;
    registry.update_status(status(kUuid, 1), "10.0.0.2", 40002);
    Endpoint e = record();
    EXPECT_EQ(e.status.state, kStateStreaming);
    EXPECT_EQ(e.status.sample_rate, 48000u);
    EXPECT_EQ(e.status.channels, 2);
    EXPECT_EQ(e.status.current_peer_ip, "10.0.0.9");
    EXPECT_EQ(e.status.current_peer_port, 4464);
    EXPECT_FLOAT_EQ(e.status.peak_l, 16383.0f / 32767.0f);
    EXPECT_FLOAT_EQ(e.status.peak_r, 1.0f);
    EXPECT_EQ(e.status.packets_rx, 0x0102030405060708ULL);
    EXPECT_EQ(e.status.packets_lost, 7u);
    EXPECT_EQ(e.udp_port, 40002);
    EXPECT_EQ(e.last_seen, 6000);

    // Raw field values straight into the wire bytes.
    struct Row {
        uint16_t level, index, muted;
        float peak;
        int32_t selected;
        bool is_muted;
    };
    const Row rows[] = {{0, 0xFFFF, 2, 0.0f, -1, false},
                        {32767, 3, 3, 1.0f, 3, true},
                        {65535, 0xFFFE, 1, 65535.0f / 32767.0f, 0xFFFE, true},
                        {1, 0, 0, 1.0f / 32767.0f, 0, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        auto d = build_status(status(kUuid, 1));
        put_u16(d.data() + kHeaderSize + 64, r.level);
        put_u16(d.data() + kHeaderSize + 68, r.index);
        put_u16(d.data() + kHeaderSize + 70, r.muted);
        registry.update_status(parsed(d), "10.0.0.2", 40002);
        Endpoint s = record();
        EXPECT_FLOAT_EQ(s.status.peak_l, r.peak);
        EXPECT_EQ(s.selected_device_index, r.selected);
        EXPECT_EQ(s.status.muted, r.is_muted);
    }
}

TEST_F(EndpointRegistryTest, DevicesReplaceTheListAndKeepTheIndexWhenNoneIsGiven) {
    registry.register_endpoint(reg(kUuid, 0), "10.0.0.2", 40001);
    registry.update_devices(kUuid, {{"mic", 2, true}, {"line", 1, false}}, 1);
    EXPECT_EQ(record().selected_device_index, 1);

    now = 7000;
    registry.update_devices(kUuid, {{"usb", 2, false}}, -1);
    Endpoint e = record();
    EXPECT_EQ(e.devices, (std::vector<EndpointDevice>{{"usb", 2, false}}));
    EXPECT_EQ(e.selected_device_index, 1);
    EXPECT_EQ(e.last_seen, 7000);

    auto d = build_status(status(kUuid));
    put_u16(d.data() + kHeaderSize + 68, 0xFFFF);
    registry.update_status(parsed(d), "10.0.0.2", 40001);
    EXPECT_EQ(record().selected_device_index, -1);
    registry.update_devices(kUuid, {}, -1);
    EXPECT_TRUE(record().devices.empty());
}

TEST_F(EndpointRegistryTest, ExpiryKeepsSixtySecondsAndDropsOneMillisecondMore) {
    registry.register_endpoint(reg(kUuid, 1), "10.0.0.2", 40001);
    registry.update_status(status(kUuid, 1), "10.0.0.3", 40001);  // flags a collision
    registry.update_devices(kUuid, {{"spk", 2, true}}, 0);

    now = 5000 + 60000;
    EXPECT_EQ(registry.sweep_expired(), 0u);
    EXPECT_TRUE(registry.get(kUuid, nullptr));
    now = 5000 + 60001;
    EXPECT_EQ(registry.sweep_expired(), 1u);
    EXPECT_FALSE(registry.get(kUuid, nullptr));

    // Coming back starts from scratch.
    registry.register_endpoint(reg(kUuid, 1), "10.0.0.2", 40001);
    Endpoint e = record();
    EXPECT_FALSE(e.uuid_collision);
    EXPECT_EQ(e.uuid_collision_other_ip, "");
    EXPECT_TRUE(e.devices.empty());
    EXPECT_EQ(e.selected_device_index, -1);
    EXPECT_EQ(e.status.sample_rate, 0u);
}

TEST_F(EndpointRegistryTest, RegisterFromAnotherAddressWarnsAndMovesWithoutFlagging) {
    registry.register_endpoint(reg(kUuid, 0), "10.0.0.2", 40001);
    EXPECT_EQ(warnings_of([&] { registry.register_endpoint(reg(kUuid, 0), "10.0.0.2", 40009); }), "");
    EXPECT_EQ(record().udp_port, 40009);

    EXPECT_EQ(warnings_of([&] { registry.register_endpoint(reg(kUuid, 0), "10.0.0.7", 40010); }),
              "[hub] WARNING: UUID " + kUuid +
                  " now registering from 10.0.0.7 \xE2\x80\x94 was 10.0.0.2. If two machines are reporting with "
                  "this UUID, delete tide_whistle_id on one of them and let it regenerate.\n");
    Endpoint e = record();
    EXPECT_EQ(e.ip, "10.0.0.7");
    EXPECT_EQ(e.udp_port, 40010);
    EXPECT_FALSE(e.uuid_collision);
}

TEST_F(EndpointRegistryTest, WarningsCarryNoControlBytesFromTheNetwork) {
    // The UUID field comes from any host on the LAN; the console must not obey it.
    const std::string evil = "\x1b]0;owned\x07\x1b[2J-0b0a-4908-8706-050403020100";
    registry.register_endpoint(reg(evil, 0), "10.0.0.2", 1);
    std::string said = warnings_of([&] { registry.register_endpoint(reg(evil, 0), "10.0.0.3", 1); });
    said += warnings_of([&] { registry.update_status(status(evil), "10.0.0.4", 1); });
    EXPECT_NE(said.find("UUID ?]0;owned??[2J-0b0a"), std::string::npos) << said;
    for (char c : said) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

std::string status_warning(const std::string& from, const std::string& was, uint64_t changes = 0) {
    std::string count;
    if (changes > 0)
        count = " " + std::to_string(changes) + (changes == 1 ? " change" : " changes") +
                " of source since the last warning.";
    return "[hub] WARNING: UUID " + kUuid + " status now arriving from " + from + " \xE2\x80\x94 was " + was +
           ". Two endpoints are sharing this identity. Delete tide_whistle_id_<role> on one of them and let it "
           "regenerate. On one machine, give each sender a stream port and each receiver a --name of its own." +
           count + "\n";
}

std::string register_warning(const std::string& from, const std::string& was) {
    return "[hub] WARNING: UUID " + kUuid + " now registering from " + from + " \xE2\x80\x94 was " + was +
           ". If two machines are reporting with this UUID, delete tide_whistle_id on one of them and let it "
           "regenerate.\n";
}

// What the hub says and what the console shows (the flag and the other
// address) after each datagram, each story on a registry of its own.
TEST(EndpointRegistryCollisions, OnlyTwoSourcesThatKeepReportingAreACollision) {
    struct Step {
        int64_t at;
        bool is_register;
        std::string ip;
        uint16_t port;
        std::string said;
        std::string other_ip;  // empty: not flagged
    };
    struct Story {
        const char* what;
        std::vector<Step> steps;
    };
    const std::string one = "10.0.0.3";
    const Story stories[] = {
        {"a restart whose REGISTER was lost, reporting on",
         {{0, true, one, 1, "", ""},
          {500, false, one, 1, "", ""},
          {1000, false, one, 2, "", ""},
          {1500, false, one, 2, "", ""},
          {31000, true, one, 2, "", ""},
          {61000, false, one, 2, "", ""},
          // Long after the first port fell silent, a later restart may get it again.
          {62000, false, one, 1, "", ""},
          {62500, false, one, 1, "", ""}}},
        {"a restart that registered, while the old program goes on",
         {{0, true, one, 1, "", ""},
          {500, false, one, 1, "", ""},
          {600, true, one, 2, "", ""},
          {1000, false, one, 1, status_warning(one + ":1", one + ":2"), one},
          {1100, false, one, 2, "", one}}},
        {"two programs on one machine, the second's REGISTER lost, then a third",
         {{0, true, one, 1, "", ""},
          {500, false, one, 1, "", ""},
          {700, false, one, 2, "", ""},
          {1000, false, one, 1, status_warning(one + ":1", one + ":2"), one},
          {1200, false, one, 2, "", one},
          {1400, false, one, 3, "", one},
          {1600, false, one, 1, status_warning(one + ":1", one + ":3"), one},
          {1800, false, one, 2, "", one},
          {2000, false, one, 3, "", one}}},
        {"two machines: the first change is a collision",
         {{0, true, "10.0.0.1", 1, "", ""},
          {500, false, "10.0.0.2", 1, status_warning("10.0.0.2", "10.0.0.1"), "10.0.0.1"},
          {1000, false, "10.0.0.1", 1, "", "10.0.0.2"},
          // The second machine's program restarted: still the same two machines.
          {1500, false, "10.0.0.2", 7, "", "10.0.0.1"},
          {2000, true, "10.0.0.1", 1, register_warning("10.0.0.1", "10.0.0.2"), "10.0.0.1"},
          {2500, false, "10.0.0.2", 7, "", "10.0.0.1"}}},
        {"a third machine is told at once, then no more than the others",
         {{0, true, "10.0.0.1", 1, "", ""},
          {500, false, "10.0.0.2", 1, status_warning("10.0.0.2", "10.0.0.1"), "10.0.0.1"},
          {1000, false, "10.0.0.1", 1, "", "10.0.0.2"},
          {1500, false, "10.0.0.3", 1, status_warning("10.0.0.3", "10.0.0.1"), "10.0.0.1"},
          {2000, false, "10.0.0.2", 1, "", "10.0.0.3"},
          {2500, false, "10.0.0.1", 1, "", "10.0.0.2"},
          {3000, false, "10.0.0.3", 1, "", "10.0.0.1"}}},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.what);
        int64_t now = 0;
        EndpointRegistry registry{[&now] { return now; }};
        for (const Step& s : story.steps) {
            SCOPED_TRACE(std::to_string(s.at) + " " + s.ip + ":" + std::to_string(s.port));
            now = s.at;
            CaptureStderr();
            if (s.is_register)
                registry.register_endpoint(reg(kUuid, 0), s.ip, s.port);
            else
                registry.update_status(status(kUuid), s.ip, s.port);
            EXPECT_EQ(GetCapturedStderr(), s.said);
            Endpoint e;
            ASSERT_TRUE(registry.get(kUuid, &e));
            EXPECT_EQ(e.ip, s.ip);
            EXPECT_EQ(e.udp_port, s.port);
            EXPECT_EQ(e.uuid_collision, !s.other_ip.empty());
            EXPECT_EQ(e.uuid_collision_other_ip, s.other_ip);
        }
    }
}

// Two programs alternating every 250 ms used to write a line at every change.
TEST(EndpointRegistryCollisions, AGoingOnCollisionIsToldEveryTenSecondsWithItsCount) {
    struct Line {
        int64_t at;
        uint64_t changes;  // 0: the line that tells the collision begins
    };
    struct Row {
        const char* what;
        UdpSource a, b;
        int64_t period;
        int64_t until;
        std::vector<Line> lines;
    };
    const Row rows[] = {
        {"two machines", {"10.0.0.1", 1}, {"10.0.0.2", 1}, 250, 25000, {{500, 0}, {10500, 40}, {20500, 40}}},
        // Its first change looks like a restart; the port heard again begins it.
        {"two ports of one machine",
         {"10.0.0.3", 1},
         {"10.0.0.3", 2},
         250,
         25000,
         {{750, 0}, {10750, 40}, {20750, 40}}},
        {"slower than the interval",
         {"10.0.0.1", 1},
         {"10.0.0.2", 1},
         12000,
         48000,
         {{24000, 0}, {36000, 1}, {48000, 1}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        int64_t now = 0;
        EndpointRegistry registry{[&now] { return now; }};
        CaptureStderr();
        registry.register_endpoint(reg(kUuid, 0), r.a.ip, r.a.port);
        EXPECT_EQ(GetCapturedStderr(), "");
        const auto text = [&](const UdpSource& s) {
            return r.a.ip == r.b.ip ? s.ip + ":" + std::to_string(s.port) : s.ip;
        };
        std::vector<std::string> said, want;
        for (const Line& l : r.lines) {
            const bool from_b = l.at / r.period % 2 == 0;
            want.push_back(std::to_string(l.at) + " " +
                           status_warning(text(from_b ? r.b : r.a), text(from_b ? r.a : r.b), l.changes));
        }
        for (int64_t at = r.period, i = 0; at <= r.until; at += r.period, ++i) {
            now = at;
            const UdpSource& from = i % 2 == 0 ? r.a : r.b;
            CaptureStderr();
            registry.update_status(status(kUuid), from.ip, from.port);
            const std::string line = GetCapturedStderr();
            if (!line.empty()) said.push_back(std::to_string(at) + " " + line);
        }
        EXPECT_EQ(said, want);
        Endpoint e;
        ASSERT_TRUE(registry.get(kUuid, &e));
        EXPECT_TRUE(e.uuid_collision);
    }
}

TEST_F(EndpointRegistryTest, AllZeroUuidIsFiledUnderTheEmptyKeyAndNeverWarns) {
    std::string said = warnings_of([&] {
        registry.register_endpoint(reg("", 0, "a"), "10.0.0.1", 1);
        registry.register_endpoint(reg("", 0, "b"), "10.0.0.2", 2);
    });
    EXPECT_EQ(said, "");
    Endpoint e = record("");
    EXPECT_EQ(e.uuid, "");
    EXPECT_EQ(e.name, "b");
    EXPECT_EQ(e.ip, "10.0.0.2");
    EXPECT_EQ(registry.snapshot().size(), 1u);
}

TEST_F(EndpointRegistryTest, SnapshotListsSendersFirstThenByRawName) {
    struct Row {
        const char* uuid;
        uint8_t role;
        const char* name;
    };
    const Row rows[] = {{"u1", 1, "zeta"}, {"u2", 0, "beta"},  {"u3", 1, ""}, {"u4", 0, "Beta"},
                        {"u5", 0, "bet"},  {"u6", 2, "alpha"}, {"u7", 0, ""}, {"u8", 1, "\xC3\xA9t\xC3\xA9"}};
    for (const Row& r : rows) registry.register_endpoint(reg(r.uuid, r.role, r.name), "10.0.0.1", 1);

    std::vector<std::pair<int, std::string>> got;
    for (const Endpoint& e : registry.snapshot()) got.emplace_back(e.status.role, e.name);
    const std::vector<std::pair<int, std::string>> want = {
        {0, ""}, {0, "Beta"}, {0, "bet"}, {0, "beta"}, {1, ""}, {1, "zeta"}, {1, "\xC3\xA9t\xC3\xA9"}, {2, "alpha"}};
    EXPECT_EQ(got, want);

    auto copy = registry.snapshot();
    copy[0].name = "changed";
    EXPECT_EQ(registry.snapshot()[0].name, "");
}

TEST_F(EndpointRegistryTest, FullRegistryTurnsNewUuidsAwayAndSaysSoOnceAMinute) {
    const auto numbered = [](size_t i) {
        char text[40];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012zx", i);
        return std::string(text);
    };
    const size_t full = EndpointRegistry::kMaxEndpoints;
    for (size_t i = 0; i < full; ++i) ASSERT_TRUE(registry.register_endpoint(reg(numbered(i), 1), "10.0.0.66", 9));
    const auto warning = [](int dropped, const std::string& from) {
        return "[hub] WARNING: endpoint registry full (4096 endpoints); REGISTER of new UUIDs dropped (" +
               std::to_string(dropped) + " since the last warning), last from " + from + "\n";
    };

    struct Step {
        int64_t at;
        size_t uuid;  // full and beyond: a new one
        bool kept;
        std::string said;
    };
    const Step steps[] = {
        {5000, full, false, warning(1, "10.0.0.66")},
        {5001, full + 1, false, ""},
        {64999, 7, true, ""},  // known endpoints keep being heard
        {64999, full + 2, false, ""},
        {65000, full + 3, false, warning(3, "10.0.0.66")},
        {65001, full, false, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        now = s.at;
        std::optional<Endpoint> back;
        EXPECT_EQ(warnings_of([&] { back = registry.register_endpoint(reg(numbered(s.uuid), 0), "10.0.0.66", 9); }),
                  s.said);
        EXPECT_EQ(back.has_value(), s.kept);
        EXPECT_EQ(registry.get(numbered(s.uuid), nullptr), s.kept);
    }
    EXPECT_EQ(record(numbered(7)).last_seen, 64999);
    EXPECT_EQ(registry.snapshot().size(), full);

    // Once silent endpoints expire there is room again.
    now = 5000 + 60001;
    EXPECT_EQ(registry.sweep_expired(), full - 1);
    EXPECT_TRUE(registry.register_endpoint(reg(numbered(full), 0), "10.0.0.66", 9).has_value());
}

TEST_F(EndpointRegistryTest, SweepThreadRemovesStaleRecordsAndStopsOnRequest) {
    registry.register_endpoint(reg(kUuid, 0), "10.0.0.1", 1);
    now = 5000 + 60001;
    std::atomic<bool> running{true};
    std::thread t(registry_sweep_thread, &registry, std::cref(running));
    EXPECT_TRUE(test::wait_until([&] { return !registry.get(kUuid, nullptr); }, 10000));

    running = false;
    t.join();

    std::atomic<bool> stopped{false};
    registry_sweep_thread(&registry, stopped);  // returns at once when already stopped
}

}  // namespace
}  // namespace tw
