#include "hub/hub_datagrams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <tuple>

#include "common/protocol/datagrams.hpp"
#include "tests/support/udp_peer.hpp"

namespace tw {
namespace {

using test::UdpPeer;

constexpr int kWaitMs = 3000;

const std::string kRx = "c0c0c0c0-0000-4000-8000-00000000000a";
const std::string kTx1 = "a1a1a1a1-1111-4111-8111-111111111111";
const std::string kTx2 = "a2a2a2a2-2222-4222-8222-222222222222";
const std::string kTx3 = "a3a3a3a3-3333-4333-8333-333333333333";
const std::string kOtherRx = "c1c1c1c1-0000-4000-8000-00000000000b";

// Expected datagrams written out byte by byte, independent of the builders.
std::vector<uint8_t> header(uint8_t type, uint16_t payload_len) {
    std::vector<uint8_t> d(18, 0);
    const uint8_t start[] = {'T', 'W', 'H', 'L', 1, type};
    std::copy(std::begin(start), std::end(start), d.begin());
    d.push_back(static_cast<uint8_t>(payload_len >> 8));
    d.push_back(static_cast<uint8_t>(payload_len));
    return d;
}

// Adds exactly `width` bytes: shorter text is filled up with zeros and longer text is cut. A
// 36-character UUID fills its field completely, with no terminating zero.
void append_text(std::vector<uint8_t>& d, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) d.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

struct Entry {
    std::string ip;
    uint16_t port;
};

// The payload is 36 bytes of UUID, the entry count, the route flag and two zeros, then 20 bytes
// per entry: 16 of address text, the port high byte first, and two zeros. Two entries give 40 + 2
// * 20 = 80 bytes.
std::vector<uint8_t> assignment_bytes(const std::string& uuid, bool has_route, const std::vector<Entry>& entries) {
    std::vector<uint8_t> d = header(0x12, static_cast<uint16_t>(40 + 20 * entries.size()));
    append_text(d, uuid, 36);
    d.push_back(static_cast<uint8_t>(entries.size()));
    d.push_back(has_route ? 1 : 0);
    d.push_back(0);
    d.push_back(0);
    for (const Entry& e : entries) {
        append_text(d, e.ip, 16);
        d.push_back(static_cast<uint8_t>(e.port >> 8));
        d.push_back(static_cast<uint8_t>(e.port));
        d.push_back(0);
        d.push_back(0);
    }
    return d;
}

// The fixed 40-byte payload holds the UUID, the command, a zero and the value with the high byte
// first, so 0xABCD goes out as 0xAB 0xCD.
std::vector<uint8_t> command_bytes(const std::string& uuid, uint8_t command, uint16_t value) {
    std::vector<uint8_t> d = header(0x15, 40);
    append_text(d, uuid, 36);
    d.push_back(command);
    d.push_back(0);
    d.push_back(static_cast<uint8_t>(value >> 8));
    d.push_back(static_cast<uint8_t>(value));
    return d;
}

net::Socket loopback_socket() {
    net::Socket s = net::open_udp();
    // Port 0 lets the system pick a free port, so tests do not compete for a fixed one.
    EXPECT_TRUE(net::bind_socket(s, test::ipv4("127.0.0.1"), 0, false));
    return s;
}

struct HubDatagramsTest : testing::Test {
    EndpointRegistry registry;
    HubConfig config;
    SocketHandle hub{loopback_socket()};
    UdpPeer receiver;
    UdpPeer other_receiver;

    void add(const std::string& uuid, uint8_t role, const std::string& ip, uint16_t port, uint16_t udp_port,
             const std::string& name = "") {
        RegisterInfo i;
        i.role = role;
        i.port = port;
        i.uuid = uuid;
        i.name = name;
        registry.register_endpoint(i, ip, udp_port);
    }
    void routes(const nlohmann::json& list) {
        std::string err;
        ASSERT_TRUE(config.apply_json({{"version", 1}, {"routes", list}}, &err)) << err;
    }
    void expect_silence(const UdpPeer& peer) {
        auto got = peer.receive(150);
        EXPECT_FALSE(got.has_value()) << "unexpected datagram of " << got->bytes.size() << " bytes";
    }
};

TEST_F(HubDatagramsTest, AssignmentListsOnlineSendersOfTheRoute) {
    add(kRx, 1, "127.0.0.1", 9000, receiver.port());
    add(kTx1, 0, "10.1.0.1", 4464, 51001);
    add(kTx2, 0, "10.1.0.2", 5555, 51002);
    add(kTx3, 0, "10.1.0.3", 0, 51003);         // registered without a stream port
    add(kOtherRx, 1, "10.1.0.4", 7000, 51004);  // a receiver is never a candidate

    struct Case {
        const char* what;
        nlohmann::json routes;
        bool has_route;
        std::vector<Entry> entries;
    };
    const std::string unknown = "deadbeef-0000-4000-8000-000000000000";
    const Case cases[] = {
        {"no route", nlohmann::json::array(), false, {}},
        {"route of offline senders only",
         {{{"receiver_uuid", kRx}, {"primary_sender_uuid", unknown}, {"fallback_sender_uuids", {unknown}}}},
         true,
         {}},
        {"no primary: fallbacks in order",
         {{{"receiver_uuid", kRx}, {"fallback_sender_uuids", {kTx2, kTx1}}}},
         true,
         {{"10.1.0.2", 5555}, {"10.1.0.1", 4464}}},
        {"primary first, skips leave no gap, repeats kept",
         {{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx1}, {"fallback_sender_uuids", {kOtherRx, kTx3, kTx1}}}},
         true,
         {{"10.1.0.1", 4464}, {"10.1.0.1", 4464}}},
        {"full route",
         {{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx2}, {"fallback_sender_uuids", {kTx1, kTx2, kTx1}}}},
         true,
         {{"10.1.0.2", 5555}, {"10.1.0.1", 4464}, {"10.1.0.2", 5555}, {"10.1.0.1", 4464}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        routes(c.routes);
        send_assignment(hub, config, registry, kRx);
        auto got = receiver.receive(kWaitMs);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, assignment_bytes(kRx, c.has_route, c.entries));
    }
}

// A sender is listed while its last REGISTER or STATUS is at most 5000 ms
// old, though its record lives on for a minute.
TEST_F(HubDatagramsTest, AssignmentListsSendersHeardWithinFiveSeconds) {
    std::atomic<int64_t> now{0};
    EndpointRegistry clocked{[&now] { return now.load(); }};
    const auto add_to = [&](const std::string& uuid, uint8_t role, const std::string& ip, uint16_t port,
                            uint16_t udp_port) {
        RegisterInfo i;
        i.role = role;
        i.port = port;
        i.uuid = uuid;
        clocked.register_endpoint(i, ip, udp_port);
    };
    const auto status_of = [&](const std::string& uuid, const std::string& ip, uint16_t udp_port) {
        StatusInfo s;
        s.uuid = uuid;
        clocked.update_status(s, ip, udp_port);
    };
    routes({{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx1}, {"fallback_sender_uuids", {kTx2}}}});

    struct Case {
        const char* what;
        int64_t primary_age, fallback_age;  // ms since each one's last report
        bool by_status;                     // that report a STATUS, its REGISTER long before
        std::vector<Entry> entries;
    };
    const Entry primary{"10.1.0.1", 4464}, fallback{"10.1.0.2", 5555};
    const Case cases[] = {
        {"both just heard", 0, 0, false, {primary, fallback}},
        {"primary 5000 ms ago", 5000, 0, false, {primary, fallback}},
        {"primary 5001 ms ago", 5001, 0, false, {fallback}},
        {"fallback 5001 ms ago", 0, 5001, false, {primary}},
        {"both 5001 ms ago", 5001, 5001, false, {}},
        {"STATUS 5000 ms ago", 5000, 5000, true, {primary, fallback}},
        {"STATUS 5001 ms ago", 5001, 0, true, {fallback}},
    };
    constexpr int64_t kAt = 200000;  // when the ASSIGNMENT goes out
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [uuid, entry, age] :
             {std::tuple{kTx1, primary, c.primary_age}, {kTx2, fallback, c.fallback_age}}) {
            now = c.by_status ? kAt - 59000 : kAt - age;
            add_to(uuid, 0, entry.ip, entry.port, 51000);
            now = kAt - age;
            if (c.by_status) status_of(uuid, entry.ip, 51000);
        }
        now = kAt;
        add_to(kRx, 1, "127.0.0.1", 9000, receiver.port());
        send_assignment(hub, config, clocked, kRx);
        auto got = receiver.receive(kWaitMs);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, assignment_bytes(kRx, true, c.entries));
        EXPECT_TRUE(clocked.get(kTx1, nullptr) && clocked.get(kTx2, nullptr)) << "the records are kept";
    }
}

TEST_F(HubDatagramsTest, AssignmentNeedsAReachableRegisteredReceiver) {
    // The route exists throughout, so a missing route cannot be the cause of the silence. Each
    // add() uses the same UUID and relies on the newer registration replacing the older, leaving
    // one obstacle at a time.
    routes({{{"receiver_uuid", kRx}}});
    send_assignment(hub, config, registry, kRx);  // not registered
    add(kRx, 0, "127.0.0.1", 9000, receiver.port());
    send_assignment(hub, config, registry, kRx);  // registered as a sender
    add(kRx, 1, "127.0.0.1", 9000, 0);
    send_assignment(hub, config, registry, kRx);  // no source port
    add(kRx, 1, "no address", 9000, receiver.port());
    send_assignment(hub, config, registry, kRx);  // address does not parse
    expect_silence(receiver);

    // A short UUID is zero-padded in the datagram.
    add("rx-7", 1, "127.0.0.1", 9000, receiver.port());
    send_assignment(hub, config, registry, "rx-7");
    auto got = receiver.receive(kWaitMs);
    ASSERT_TRUE(got.has_value());
    // No route names this receiver, so flag and count are both 0. The UUID field holds 4
    // characters and 32 zeros.
    EXPECT_EQ(got->bytes, assignment_bytes("rx-7", false, {}));
}

TEST_F(HubDatagramsTest, PushReachesEveryReceiverOnce) {
    UdpPeer sender;
    add(kRx, 1, "127.0.0.1", 9000, receiver.port(), "b");
    add(kOtherRx, 1, "127.0.0.1", 9001, other_receiver.port(), "a");
    add(kTx1, 0, "127.0.0.1", 4464, sender.port());
    routes({{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx1}}});

    push_assignments(hub, config, registry);
    auto a = receiver.receive(kWaitMs);
    auto b = other_receiver.receive(kWaitMs);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes, assignment_bytes(kRx, true, {{"127.0.0.1", 4464}}));
    EXPECT_EQ(b->bytes, assignment_bytes(kOtherRx, false, {}));
    // The first datagram has already been taken from each receiver, so anything read now would be
    // a second send. The sender is registered as well and must get nothing, since assignments
    // concern receivers.
    expect_silence(receiver);
    expect_silence(other_receiver);
    expect_silence(sender);
}

TEST_F(HubDatagramsTest, CommandsGoToTheReportingAddress) {
    UdpPeer sender;
    add(kTx1, 0, "127.0.0.1", 4464, sender.port());
    add(kRx, 1, "127.0.0.1", 9000, receiver.port());

    struct Case {
        const char* what;
        // The send is stored and not run while the table is built, so each datagram goes out
        // inside the loop and is read before the next. The lambdas hold references to the fixture
        // and are called while it still exists.
        std::function<bool()> send;
        const UdpPeer* to;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"select device on a sender", [&] { return send_select_device(hub, registry, kTx1, 2); }, &sender,
         command_bytes(kTx1, 1, 0x0002)},
        {"select a high index", [&] { return send_select_device(hub, registry, kRx, 0xABCD); }, &receiver,
         command_bytes(kRx, 1, 0xABCD)},
        {"mute", [&] { return send_mute(hub, registry, kRx, true); }, &receiver, command_bytes(kRx, 2, 1)},
        {"unmute", [&] { return send_mute(hub, registry, kRx, false); }, &receiver, command_bytes(kRx, 2, 0)},
        {"mute goes to a sender too", [&] { return send_mute(hub, registry, kTx1, true); }, &sender,
         command_bytes(kTx1, 2, 1)},
        {"any command code", [&] { return send_command(hub, registry, kTx1, 9, 0x0102); }, &sender,
         command_bytes(kTx1, 9, 0x0102)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.send());
        auto got = c.to->receive(kWaitMs);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, c.bytes);
    }
}

TEST_F(HubDatagramsTest, CommandReportsUnreachableEndpointsAndFailedSends) {
    // Each of the first three lacks one thing: role 2 is neither a sender's 0 nor a receiver's 1,
    // port 0 is no destination, and 256 does not fit an address octet. kRx is complete and serves
    // the socket failures further down.
    add("role-two", 2, "127.0.0.1", 1, receiver.port());
    add("no-port", 1, "127.0.0.1", 1, 0);
    add("bad-ip", 1, "127.0.0.256", 1, receiver.port());
    add(kRx, 1, "127.0.0.1", 9000, receiver.port());
    for (const char* uuid : {"never-registered", "role-two", "no-port", "bad-ip"}) {
        SCOPED_TRACE(uuid);
        EXPECT_FALSE(send_mute(hub, registry, uuid, true));
    }
    expect_silence(receiver);

    // A socket that can no longer send: the failure reaches the caller.
    SocketHandle broken{loopback_socket()};
    net::shutdown_socket(broken.sock);
    // kRx is reachable, so false can only come from the send itself.
    EXPECT_FALSE(send_select_device(broken, registry, kRx, 1));
    // A handle that was never given a socket must also end in false.
    SocketHandle none;
    EXPECT_FALSE(send_mute(none, registry, kRx, true));
    expect_silence(receiver);
}

}  // namespace
}  // namespace tw
