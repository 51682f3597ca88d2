#include "hub/udp_control_loop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>

#include "common/protocol/datagrams.hpp"
#include "hub/hub_datagrams.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using test::UdpPeer;

// Limit in milliseconds for an answer that must come. Checks that nothing comes use 150 instead,
// because they wait their full time on every pass.
constexpr int kWaitMs = 3000;

const std::string kTx = "a1a1a1a1-1111-4111-8111-111111111111";
const std::string kRx = "c0c0c0c0-0000-4000-8000-00000000000a";

std::vector<uint8_t> reg(const std::string& uuid, uint8_t role, const std::string& name, uint16_t port) {
    RegisterInfo i;
    i.role = role;
    i.port = port;
    i.uuid = uuid;
    i.hostname = "box";
    i.name = name;
    auto d = build_register(i);
    return {d.begin(), d.end()};
}

std::vector<uint8_t> status(const std::string& uuid, uint64_t packets_rx = 0) {
    StatusInfo s;
    s.uuid = uuid;
    s.state = kStateStreaming;
    s.packets_rx = packets_rx;
    auto d = build_status(s);
    return {d.begin(), d.end()};
}

std::vector<uint8_t> devices(const std::string& uuid, std::vector<DeviceEntryInfo> list, uint8_t selected = 255) {
    DevicesInfo i;
    i.uuid = uuid;
    i.selected = selected;
    i.devices = std::move(list);
    return build_devices(i);
}

// Overwrites the length field at offset 18 of the 20-byte header and leaves the size alone, so a
// datagram can claim more or less than it carries. The caller's datagram stays intact, as d is a
// copy.
std::vector<uint8_t> with_payload_len(std::vector<uint8_t> d, uint16_t len) {
    put_u16(d.data() + 18, len);
    return d;
}

std::vector<uint8_t> resized(std::vector<uint8_t> d, size_t n) {
    d.resize(n, 0);
    return d;
}

struct UdpLoopTest : testing::Test {
    std::atomic<int64_t> ticks{0};
    EndpointRegistry registry{[this] { return ++ticks; }};  // every reading differs
    HubConfig config;
    SocketHandle hub{net::open_udp()};
    uint16_t hub_port = 0;
    std::atomic<bool> running{true};
    std::thread loop;

    void SetUp() override {
        ASSERT_TRUE(net::bind_socket(hub.sock, test::ipv4("127.0.0.1"), 0, false));
        ASSERT_TRUE(net::set_recv_timeout_ms(hub.sock, 250));
        hub_port = net::local_port(hub.sock);
    }
    void TearDown() override { stop(); }
    void start() {
        loop = std::thread(udp_receive_loop,
                           std::make_unique<UdpLoopContext>(UdpLoopContext{&hub, &registry, &config, std::nullopt}),
                           std::cref(running));
    }
    void stop() {
        running = false;
        if (loop.joinable()) loop.join();
    }
    UdpLoopContext context() { return {&hub, &registry, &config, std::nullopt}; }
    net::Ipv4Address hub_addr() const { return net::make_address(test::ipv4("127.0.0.1"), hub_port); }
    void feed(const std::vector<uint8_t>& d, uint16_t from_port = 40000) {
        handle_hub_datagram(context(), d.data(), d.size(), net::make_address(test::ipv4("127.0.0.1"), from_port));
    }
    Endpoint record(const std::string& uuid) {
        Endpoint e;
        EXPECT_TRUE(registry.get(uuid, &e)) << uuid;
        return e;
    }
    // Changes whenever any record is written.
    std::string fingerprint() {
        std::ostringstream s;
        for (const Endpoint& e : registry.snapshot()) s << e.uuid << '@' << e.last_seen << ';';
        return s.str();
    }
};

TEST_F(UdpLoopTest, EnvelopeAndPerTypeLengthChecks) {
    feed(reg(kTx, 0, "tx", 4464));
    const std::string fresh = "f0f0f0f0-0000-4000-8000-000000000000";
    auto full_devices = devices(kTx, std::vector<DeviceEntryInfo>(16, DeviceEntryInfo{"d", 2, false}));

    struct Row {
        const char* what;
        std::vector<uint8_t> datagram;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"19 bytes with the magic", resized(status(kTx), 19), false},
        {"wrong magic",
         [] {
             auto d = status(kTx);
             d[3] = 'X';
             return d;
         }(),
         false},
        {"payload_len one past what arrived", with_payload_len(status(kTx), 89), false},
        {"REGISTER claiming more than arrived although 104 bytes are there",
         resized(with_payload_len(reg(fresh, 0, "", 1), 200), 174), false},
        {"REGISTER payload_len 103", with_payload_len(reg(fresh, 0, "", 1), 103), false},
        {"REGISTER payload_len 104, bytes behind it ignored", resized(reg(fresh, 0, "", 1), 300), true},
        {"REGISTER of version 7",
         [&] {
             auto d = reg(kTx, 0, "", 1);
             d[4] = 7;
             return d;
         }(),
         true},
        {"STATUS payload_len 87", with_payload_len(status(kTx), 87), false},
        {"STATUS payload_len 88", status(kTx), true},
        {"DEVICES payload_len 39", with_payload_len(devices(kTx, {}), 39), false},
        {"DEVICES count 17",
         [&] {
             auto d = resized(full_devices, 60 + 66 * 17);
             d[56] = 17;
             return with_payload_len(d, 40 + 66 * 17);
         }(),
         false},
        {"DEVICES count 16 with payload_len 1095", with_payload_len(full_devices, 1095), false},
        {"DEVICES count 16 with payload_len 1096", full_devices, true},
        {"ASSIGNMENT is not taken",
         [] {
             auto d = build_assignment({kTx, true, {}});
             return d;
         }(),
         false},
        {"COMMAND is not taken",
         [] {
             auto d = build_command({kTx, 1, 0});
             return std::vector<uint8_t>(d.begin(), d.end());
         }(),
         false},
        {"unused type 0x13",
         [&] {
             auto d = status(kTx);
             d[5] = 0x13;
             return d;
         }(),
         false},
        {"AUDIO",
         [&] {
             auto d = status(kTx);
             d[5] = 1;
             return d;
         }(),
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string before = fingerprint();
        // Exactly sized, so any read past the end shows under the sanitizer.
        std::vector<uint8_t> exact(r.datagram);
        exact.shrink_to_fit();
        feed(exact);
        EXPECT_EQ(fingerprint() != before, r.accepted);
    }
}

TEST_F(UdpLoopTest, DevicesListIsTakenInWireOrder) {
    feed(reg(kTx, 0, "tx", 4464));
    const std::string sixty_four(64, 'n');
    feed(devices(kTx, {{sixty_four, 2, true}, {"line in", 1, false}}, 1));
    Endpoint e = record(kTx);
    EXPECT_EQ(e.devices, (std::vector<EndpointDevice>{{sixty_four, 2, true}, {"line in", 1, false}}));
    EXPECT_EQ(e.selected_device_index, 1);

    auto odd_default = devices(kTx, {{"x", 6, false}});
    // The header's 20 bytes and the fixed part's 40 put entry 0 at 60; offset 65 is the last of
    // its 66 bytes.
    odd_default[60 + 65] = 7;  // any non-zero byte means default
    feed(odd_default);
    e = record(kTx);
    EXPECT_EQ(e.devices, (std::vector<EndpointDevice>{{"x", 6, true}}));
    EXPECT_EQ(e.selected_device_index, 1) << "255 leaves the index alone";

    feed(devices(kTx, {}));
    EXPECT_TRUE(record(kTx).devices.empty());
}

TEST_F(UdpLoopTest, EndpointsRegisterAndReportOverRealSockets) {
    start();
    UdpPeer sender, receiver, query;
    ASSERT_TRUE(config.apply_json(
        {{"version", 1},
         {"routes", {{{"receiver_uuid", kRx}, {"receiver_name", "old name"}, {"primary_sender_uuid", kTx}}}}},
        nullptr));

    ASSERT_TRUE(sender.send_to(hub_addr(), reg(kTx, 0, "stage", 4464)));
    ASSERT_TRUE(sender.send_to(hub_addr(), status(kTx, 42)));
    ASSERT_TRUE(sender.send_to(hub_addr(), devices(kTx, {{"mic", 2, true}}, 0)));
    ASSERT_TRUE(test::wait_until(
        [&] {
            Endpoint e;
            return registry.get(kTx, &e) && e.status.packets_rx == 42 && e.devices.size() == 1;
        },
        5000));
    Endpoint tx = record(kTx);
    EXPECT_EQ(tx.ip, "127.0.0.1");
    EXPECT_EQ(tx.udp_port, sender.port());
    EXPECT_EQ(tx.port, 4464);
    EXPECT_EQ(tx.name, "stage");
    EXPECT_EQ(tx.devices.size(), 1u);
    EXPECT_EQ(tx.selected_device_index, 0);
    EXPECT_FALSE(sender.receive(150).has_value()) << "a sender's REGISTER is not answered";

    const std::vector<uint8_t> expected = [] {
        std::vector<uint8_t> d = {'T', 'W', 'H', 'L', 1, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 60};
        for (char c : kRx) d.push_back(static_cast<uint8_t>(c));
        d.insert(d.end(), {1, 1, 0, 0});
        for (char c : std::string("127.0.0.1")) d.push_back(static_cast<uint8_t>(c));
        d.resize(d.size() + 7, 0);
        d.insert(d.end(), {0x11, 0x70, 0, 0});  // 4464
        return d;
    }();
    ASSERT_TRUE(receiver.send_to(hub_addr(), reg(kRx, 1, "lounge", 0)));
    auto answer = receiver.receive(kWaitMs);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes, expected);
    EXPECT_EQ(config.find_route(kRx)->receiver_name, "lounge");

    // An empty name clears the route's; the answer goes to the socket that
    // asked, which is now the one on record.
    ASSERT_TRUE(query.send_to(hub_addr(), reg(kRx, 1, "", 0)));
    answer = query.receive(kWaitMs);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes, expected);
    EXPECT_EQ(config.find_route(kRx)->receiver_name, "");
    EXPECT_EQ(record(kRx).udp_port, query.port());
    EXPECT_FALSE(receiver.receive(150).has_value());

    // The hub's own commands reach the endpoints through the same socket.
    EXPECT_TRUE(send_mute(hub, registry, kRx, true));
    auto command = query.receive(kWaitMs);
    ASSERT_TRUE(command.has_value());
    CommandInfo c;
    ASSERT_TRUE(parse_command(command->bytes.data() + kHeaderSize, command->bytes.size() - kHeaderSize, c));
    EXPECT_EQ(c.uuid, kRx);
    EXPECT_EQ(c.command, 2);
    EXPECT_EQ(c.value, 1);
}

TEST_F(UdpLoopTest, FullRegistryLeavesNewReceiversUnansweredAndServesKnownOnes) {
    EndpointRegistry small{[this] { return ++ticks; }, EndpointRegistry::kStaleMs, 2};
    const UdpLoopContext c{&hub, &small, &config, std::nullopt};
    const std::string newcomer_uuid = "d0d0d0d0-0000-4000-8000-00000000000d";
    ASSERT_TRUE(config.apply_json(
        {{"version", 1}, {"routes", {{{"receiver_uuid", newcomer_uuid}, {"receiver_name", "kept"}}}}}, nullptr));
    UdpPeer known, newcomer;
    const auto feed_from = [&](const std::vector<uint8_t>& d, const UdpPeer& peer) {
        handle_hub_datagram(c, d.data(), d.size(), net::make_address(test::ipv4("127.0.0.1"), peer.port()));
    };

    testing::internal::CaptureStderr();
    feed_from(reg(kTx, 0, "tx", 4464), known);
    feed_from(reg(kRx, 1, "rx", 0), known);
    EXPECT_TRUE(known.receive(kWaitMs).has_value());
    feed_from(reg(newcomer_uuid, 1, "new name", 0), newcomer);
    EXPECT_FALSE(newcomer.receive(150).has_value()) << "no ASSIGNMENT for a receiver the registry turned away";
    EXPECT_FALSE(small.get(newcomer_uuid, nullptr));
    EXPECT_EQ(config.find_route(newcomer_uuid)->receiver_name, "kept");
    feed_from(reg(kRx, 1, "rx", 0), known);
    EXPECT_TRUE(known.receive(kWaitMs).has_value()) << "a known receiver is still answered";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("endpoint registry full"), std::string::npos);
}

TEST_F(UdpLoopTest, DatagramsLongerThanTheBufferAreDropped) {
    start();
    UdpPeer sender;
    ASSERT_TRUE(sender.send_to(hub_addr(), reg(kTx, 0, "tx", 4464)));
    ASSERT_TRUE(sender.send_to(hub_addr(), resized(status(kTx, 1), kHubReceiveBuffer)));
    ASSERT_TRUE(test::wait_until(
        [&] {
            Endpoint e;
            return registry.get(kTx, &e) && e.status.packets_rx == 1;
        },
        5000));

    // Its first 2048 bytes would pass every check; it must still not count.
    ASSERT_TRUE(sender.send_to(hub_addr(), resized(status(kTx, 2), kHubReceiveBuffer + 1)));
    ASSERT_TRUE(sender.send_to(hub_addr(), devices(kTx, {{"marker", 1, false}})));
    ASSERT_TRUE(test::wait_until([&] { return record(kTx).devices.size() == 1; }, 5000));
    EXPECT_EQ(record(kTx).status.packets_rx, 1u);
}

TEST_F(UdpLoopTest, LoopReturnsOnceStopped) {
    // The direct call runs on the test thread, so a loop that overlooked the cleared flag would
    // hang here. The flag is set again afterwards because start() does not do it.
    running = false;
    udp_receive_loop(std::make_unique<UdpLoopContext>(context()), running);  // returns at once
    running = true;
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // at least one receive time-out
    stop();
    EXPECT_FALSE(loop.joinable());
}

// A socket that fails every receive at once must not turn the wait for the
// stop request into a busy loop.
TEST_F(UdpLoopTest, PermanentReceiveErrorsDoNotSpin) {
    SocketHandle broken;  // no descriptor: every receive fails with a bad-descriptor error
    loop = std::thread(udp_receive_loop,
                       std::make_unique<UdpLoopContext>(UdpLoopContext{&broken, &registry, &config, std::nullopt}),
                       std::cref(running));
    clockid_t cpu_clock{};
    const bool have_clock = pthread_getcpuclockid(loop.native_handle(), &cpu_clock) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    timespec used{};
    const bool read = have_clock && clock_gettime(cpu_clock, &used) == 0;
    stop();  // before `broken` goes out of scope
    ASSERT_TRUE(read);
    const double cpu_ms = static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
    EXPECT_LT(cpu_ms, 100.0) << "the loop thread kept a core busy on a broken socket";
}

// Datagrams, web-console reads and route replacements all at once: under
// ThreadSanitizer this shows no data race and no lock taken inside another.
TEST_F(UdpLoopTest, ConcurrentTrafficAndReaders) {
    start();
    constexpr int kEndpoints = 6;
    constexpr int kRounds = 150;
    std::vector<std::string> uuids;
    for (int i = 0; i < kEndpoints; ++i) uuids.push_back("e0e0e0e0-0000-4000-8000-00000000000" + std::to_string(i));
    nlohmann::json routes = nlohmann::json::array();
    for (int i = 1; i < kEndpoints; i += 2)
        routes.push_back({{"receiver_uuid", uuids[i]}, {"primary_sender_uuid", uuids[i - 1]}});
    const nlohmann::json document = {{"version", 1}, {"routes", routes}};
    ASSERT_TRUE(config.apply_json(document, nullptr));

    std::atomic<int> endpoints_done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kEndpoints; ++i) {
        threads.emplace_back([&, i] {
            UdpPeer peer;
            const uint8_t role = i % 2;
            for (int round = 0; round < kRounds; ++round) {
                peer.send_to(hub_addr(), reg(uuids[i], role, "ep" + std::to_string(i), 4464));
                peer.send_to(hub_addr(), status(uuids[i], round));
                peer.send_to(hub_addr(), devices(uuids[i], {{"dev", 2, true}}, 0));
                for (int k = 0; k < 4 && peer.receive(0); ++k) {
                }
            }
            // Loopback drops what the hub's receive buffer cannot hold, and a
            // whole burst may go; like its next periodic REGISTER would, the
            // endpoint registers again until the hub knows it.
            test::wait_until(
                [&] {
                    if (registry.get(uuids[i], nullptr)) return true;
                    peer.send_to(hub_addr(), reg(uuids[i], role, "ep" + std::to_string(i), 4464));
                    return false;
                },
                kWaitMs);
            ++endpoints_done;
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            // Bounded: readers must not keep the endpoints busy for ever.
            for (int n = 0; n < 2000 && endpoints_done.load() < kEndpoints; ++n) {
                switch (r) {
                    case 0:
                        for (const Endpoint& e : registry.snapshot())
                            if (e.status.role == 1) config.find_route(e.uuid);
                        registry.sweep_expired();
                        break;
                    case 1:
                        config.apply_json(document, nullptr);
                        push_assignments(hub, config, registry);
                        (void)config.to_json().dump();
                        break;
                    default:
                        send_mute(hub, registry, uuids[1], true);
                        send_select_device(hub, registry, uuids[0], 0);
                        registry.get(uuids[2], nullptr);
                        break;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(test::wait_until([&] { return registry.snapshot().size() == kEndpoints; }, 5000));
    for (int i = 1; i < kEndpoints; i += 2) {
        auto route = config.find_route(uuids[i]);
        ASSERT_TRUE(route.has_value());
        EXPECT_EQ(route->primary_sender_uuid, uuids[i - 1]);
    }
}

// --- when the hub tells receivers their route ---

const std::string kA = "a0a0a0a0-0000-4000-8000-0000000000a0";
const std::string kB = "b0b0b0b0-0000-4000-8000-0000000000b0";
const std::string kRx2 = "c2c2c2c2-0000-4000-8000-00000000000c";
const std::string kRx3 = "c3c3c3c3-0000-4000-8000-00000000000d";
const std::string kRx4 = "c4c4c4c4-0000-4000-8000-00000000000e";
// Each sender advertises a stream port of its own, which tells them apart in an ASSIGNMENT.
constexpr uint16_t kPortA = 4464;
constexpr uint16_t kPortB = 4465;
// A reporter's REGISTER carries the receiver's audio port; the start-up query carries 0.
constexpr uint16_t kAudioPort = 5000;
constexpr int kQuietMs = 100;
constexpr int64_t kStart = 100000;

nlohmann::json route_of(const std::string& rx, const std::string& primary, std::vector<std::string> fallbacks = {}) {
    return {{"receiver_uuid", rx}, {"primary_sender_uuid", primary}, {"fallback_sender_uuids", fallbacks}};
}

// A hub whose clock the test moves, with or without a warm-up.
struct AssignmentRulesTest : testing::Test {
    std::atomic<int64_t> now{kStart};
    EndpointRegistry registry{[this] { return now.load(); }};
    HubConfig config;
    SocketHandle hub{net::open_udp()};
    UdpLoopContext context{&hub, &registry, &config, kStart + kHubWarmupMs};

    void SetUp() override { ASSERT_TRUE(net::bind_socket(hub.sock, test::ipv4("127.0.0.1"), 0, false)); }
    void routes(const std::vector<nlohmann::json>& list) {
        ASSERT_TRUE(config.apply_json({{"version", 1}, {"routes", list}}, nullptr));
    }
    void feed(const std::vector<uint8_t>& d, const UdpPeer& from) {
        handle_hub_datagram(context, d.data(), d.size(), from.address());
    }
    void registers(const std::string& uuid, uint8_t role, uint16_t port, const UdpPeer& from) {
        feed(reg(uuid, role, "", port), from);
    }
    void receiver_registers(const std::string& uuid, const UdpPeer& from, uint16_t port = kAudioPort) {
        registers(uuid, kRoleReceiver, port, from);
    }
    // Moves the clock on by `ms` in steps of 250 ms; at each step every
    // sender of `live` reports a STATUS and the hub looks for silent senders,
    // as its receive loop does at least that often.
    void pass(int64_t ms, const std::vector<std::pair<std::string, const UdpPeer*>>& live = {}) {
        for (int64_t left = ms; left > 0; left -= 250) {
            now += std::min<int64_t>(left, 250);
            for (const auto& [uuid, peer] : live) feed(status(uuid), *peer);
            look_for_silent_senders(context, last_look);
        }
    }
    // Each receiver of `receivers` hears what `expected` says at its index;
    // none of `others` hears anything.
    void everyone_hears(const std::vector<std::string>& expected, const std::vector<const UdpPeer*>& others = {}) {
        for (size_t i = 0; i < receivers.size(); ++i) {
            const auto& [peer, uuid] = receivers[i];
            EXPECT_EQ(heard(*peer, uuid, expected[i] == "nothing" ? kQuietMs : kWaitMs), expected[i]) << uuid;
        }
        for (const UdpPeer* peer : others) EXPECT_FALSE(peer->receive(kQuietMs).has_value()) << "a sender is answered";
    }
    std::vector<std::pair<const UdpPeer*, std::string>> receivers;
    std::optional<int64_t> last_look;
    // What reaches `peer` within wait_ms: "nothing", or the ASSIGNMENT for
    // `uuid` as "route:" or "no route:" and the listed senders' ports.
    static std::string heard(const UdpPeer& peer, const std::string& uuid, int wait_ms = kWaitMs) {
        const auto d = peer.receive(wait_ms);
        if (!d) return "nothing";
        AssignmentInfo a;
        if (d->bytes.size() < kHeaderSize || read_header(d->bytes.data()).type != kPacketAssignment ||
            !parse_assignment(d->bytes.data() + kHeaderSize, d->bytes.size() - kHeaderSize, a))
            return "not an ASSIGNMENT";
        if (a.uuid != uuid) return "ASSIGNMENT for " + a.uuid;
        std::string s = a.has_route ? "route:" : "no route:";
        for (const RouteEntryInfo& e : a.entries) s += " " + std::to_string(e.port);
        return s;
    }
};

// Without a warm-up: a sender's first REGISTER reaches the registered
// receivers whose routes name it, as primary or fallback, and nobody else.
TEST_F(AssignmentRulesTest, ASenderComingOnlineTellsTheReceiversRoutedToIt) {
    context.warmup_end_ms.reset();
    const std::string unregistered = "c5c5c5c5-0000-4000-8000-00000000000f";
    routes({route_of(kRx, kA), route_of(kRx2, "", {kB, kA}), route_of(kRx3, kB), route_of(unregistered, kA)});
    UdpPeer rx, rx2, rx3, rx4, sender_a, zero;
    receivers = {{&rx, kRx}, {&rx2, kRx2}, {&rx3, kRx3}, {&rx4, kRx4}};  // rx4 has no route
    for (const auto& [peer, uuid] : receivers) {
        receiver_registers(uuid, *peer);
        EXPECT_NE(heard(*peer, uuid), "nothing") << uuid << " is answered at its REGISTER";
    }

    registers(kA, kRoleSender, kPortA, sender_a);
    everyone_hears({"route: 4464", "route: 4464", "nothing", "nothing"}, {&sender_a});

    // While it counts online, its renewals and its STATUS tell nobody.
    registers(kA, kRoleSender, kPortA, sender_a);
    feed(status(kA), sender_a);
    everyone_hears({"nothing", "nothing", "nothing", "nothing"}, {&sender_a});

    // Forgotten and back, at any time: told again. The receivers stay fresh meanwhile.
    now += 40000;
    for (const auto& [peer, uuid] : receivers) feed(devices(uuid, {}), *peer);
    now += 30000;
    ASSERT_EQ(registry.sweep_expired(), 1u);
    registers(kA, kRoleSender, kPortA, sender_a);
    everyone_hears({"route: 4464", "route: 4464", "nothing", "nothing"}, {&sender_a});

    // A UUID that routes name, registering as a receiver, brings no sender online.
    registers(kB, kRoleReceiver, kAudioPort, zero);
    EXPECT_EQ(heard(zero, kB), "no route:");
    everyone_hears({"nothing", "nothing", "nothing", "nothing"}, {&sender_a});
    // The all-zero UUID is filed under the empty key, and an empty primary names no sender.
    registers("", kRoleSender, kPortB, zero);
    everyone_hears({"nothing", "nothing", "nothing", "nothing"}, {&sender_a, &zero});
}

// A sender that routes name and that is silent for more than 5 s tells the
// receivers routed to it at the next look, once; heard again, by STATUS or by
// REGISTER, it tells them at once. Nobody else hears of either, and a sender
// that is only slow to report tells nobody.
TEST_F(AssignmentRulesTest, ASenderFallingSilentOrHeardAgainTellsTheReceiversRoutedToIt) {
    context.warmup_end_ms.reset();
    routes({route_of(kRx, kA, {kB}), route_of(kRx2, kB, {kA}), route_of(kRx3, kB)});
    UdpPeer rx, rx2, rx3, rx4, sender_a, sender_b;
    receivers = {{&rx, kRx}, {&rx2, kRx2}, {&rx3, kRx3}, {&rx4, kRx4}};  // rx4 has no route
    for (const auto& [peer, uuid] : receivers) {
        receiver_registers(uuid, *peer);
        EXPECT_NE(heard(*peer, uuid), "nothing") << uuid;
    }
    registers(kA, kRoleSender, kPortA, sender_a);
    everyone_hears({"route: 4464", "route: 4464", "nothing", "nothing"});
    registers(kB, kRoleSender, kPortB, sender_b);
    everyone_hears({"route: 4464 4465", "route: 4465 4464", "route: 4465", "nothing"});
    const std::vector<const UdpPeer*> senders = {&sender_a, &sender_b};
    const std::vector<std::string> nobody(4, "nothing");
    const std::vector<std::pair<std::string, const UdpPeer*>> b_live = {{kB, &sender_b}};

    // Slow for a moment: A's next STATUS comes 4999 ms after its last.
    pass(4999, b_live);
    feed(status(kA), sender_a);
    everyone_hears(nobody, senders);

    // Silent: still online at 5000 ms, offline at the look after.
    pass(5000, b_live);
    everyone_hears(nobody, senders);
    pass(250, b_live);
    everyone_hears({"route: 4465", "route: 4465", "nothing", "nothing"}, senders);
    pass(2000, b_live);
    everyone_hears(nobody, senders);

    // Heard again by STATUS, and by REGISTER after another silence.
    feed(status(kA), sender_a);
    everyone_hears({"route: 4464 4465", "route: 4465 4464", "nothing", "nothing"}, senders);
    feed(status(kA), sender_a);
    everyone_hears(nobody, senders);
    pass(5250, b_live);
    everyone_hears({"route: 4465", "route: 4465", "nothing", "nothing"}, senders);
    registers(kA, kRoleSender, kPortA, sender_a);
    everyone_hears({"route: 4464 4465", "route: 4465 4464", "nothing", "nothing"}, senders);

    // Both silent at once: each receiver is told once.
    pass(5250);
    everyone_hears({"route:", "route:", "route:", "nothing"}, senders);
    pass(1000);
    everyone_hears(nobody, senders);
}

// In the warm-up, a sender that was heard and then fell silent is offline as
// at any other time; a receiver whose first choice has not been heard yet is
// still left alone.
TEST_F(AssignmentRulesTest, InTheWarmupASenderThatFellSilentIsOffline) {
    const std::string kC = "d0d0d0d0-0000-4000-8000-0000000000d0";  // never heard
    routes({route_of(kRx, kA, {kB}), route_of(kRx2, kC, {kA})});
    UdpPeer rx, rx2, sender_a, sender_b;
    receivers = {{&rx, kRx}, {&rx2, kRx2}};
    receiver_registers(kRx, rx);
    receiver_registers(kRx2, rx2);
    everyone_hears({"nothing", "nothing"});
    registers(kA, kRoleSender, kPortA, sender_a);
    everyone_hears({"route: 4464", "nothing"});
    registers(kB, kRoleSender, kPortB, sender_b);
    everyone_hears({"route: 4464 4465", "nothing"});

    pass(5250, {{kB, &sender_b}});
    ASSERT_TRUE(in_warmup(registry, context.warmup_end_ms));
    everyone_hears({"route: 4465", "nothing"}, {&sender_a, &sender_b});
}

// In the warm-up, an ASSIGNMENT whose first choice is not online stays
// unsent; everything else is answered as always.
TEST_F(AssignmentRulesTest, WarmupWithholdsOnlyWhatTheFirstChoiceIsMissingFrom) {
    struct Row {
        const char* what;
        nlohmann::json route;  // null: no route
        std::vector<std::pair<std::string, uint16_t>> online;
        int64_t at;  // after the start
        uint16_t port;
        std::string heard;
    };
    const int64_t end = kHubWarmupMs;
    const std::vector<Row> rows = {
        {"primary online", route_of(kRx, kA, {kB}), {{kA, kPortA}, {kB, kPortB}}, 0, kAudioPort, "route: 4464 4465"},
        {"primary not heard yet, fallback is", route_of(kRx, kA, {kB}), {{kB, kPortB}}, 0, kAudioPort, "nothing"},
        {"no sender heard yet", route_of(kRx, kA, {kB}), {}, 0, kAudioPort, "nothing"},
        {"no primary, first fallback not heard yet",
         route_of(kRx, "", {kA, kB}),
         {{kB, kPortB}},
         0,
         kAudioPort,
         "nothing"},
        {"no primary, first fallback online",
         route_of(kRx, "", {kA, kB}),
         {{kA, kPortA}},
         0,
         kAudioPort,
         "route: 4464"},
        {"primary registered without a stream port", route_of(kRx, kA), {{kA, 0}}, 0, kAudioPort, "nothing"},
        {"no route", nullptr, {}, 0, kAudioPort, "no route:"},
        {"a route that names no sender", route_of(kRx, ""), {}, 0, kAudioPort, "route:"},
        {"the start-up query", route_of(kRx, kA, {kB}), {{kB, kPortB}}, 0, 0, "route: 4465"},
        {"the warm-up's last millisecond", route_of(kRx, kA, {kB}), {{kB, kPortB}}, end - 1, kAudioPort, "nothing"},
        {"the warm-up's end", route_of(kRx, kA, {kB}), {{kB, kPortB}}, end, kAudioPort, "route: 4465"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EndpointRegistry fresh{[this] { return now.load(); }};
        context.registry = &fresh;
        now = kStart;
        routes(r.route.is_null() ? std::vector<nlohmann::json>{} : std::vector<nlohmann::json>{r.route});
        UdpPeer rx, senders;
        now = kStart + r.at;
        for (const auto& [uuid, port] : r.online) registers(uuid, kRoleSender, port, senders);
        receiver_registers(kRx, rx, r.port);
        EXPECT_EQ(heard(rx, kRx, r.heard == "nothing" ? kQuietMs : kWaitMs), r.heard);
        context.registry = &registry;
    }
}

// What the warm-up withheld comes later: at once when the first choice
// registers, or in the one push at the warm-up's end.
TEST_F(AssignmentRulesTest, WarmupEndsWithOnePushToEveryReceiver) {
    routes({route_of(kRx, kA, {kB}), route_of(kRx2, kB), route_of(kRx3, "")});
    UdpPeer rx, rx2, rx3, senders;
    receiver_registers(kRx, rx);
    receiver_registers(kRx2, rx2);
    receiver_registers(kRx3, rx3);
    EXPECT_EQ(heard(rx, kRx, kQuietMs), "nothing");
    EXPECT_EQ(heard(rx2, kRx2, kQuietMs), "nothing");
    EXPECT_EQ(heard(rx3, kRx3), "route:");

    now += 1000;
    registers(kB, kRoleSender, kPortB, senders);
    EXPECT_EQ(heard(rx, kRx, kQuietMs), "nothing") << "a fallback does not stand in for a primary not heard yet";
    EXPECT_EQ(heard(rx2, kRx2), "route: 4465");
    EXPECT_EQ(heard(rx3, kRx3, kQuietMs), "nothing");
    // kA never comes back.

    // A push to every receiver, as at the warm-up's end, holds nobody back.
    push_assignments(hub, config, registry);
    EXPECT_EQ(heard(rx, kRx), "route: 4465");
    EXPECT_EQ(heard(rx2, kRx2), "route: 4465");
    EXPECT_EQ(heard(rx3, kRx3), "route:");

    const std::vector<std::pair<std::string, const UdpPeer*>> b_live = {{kB, &senders}};
    pass(kStart + kHubWarmupMs - 1 - now, b_live);
    end_warmup_when_due(context);
    for (const auto& [peer, uuid] : {std::pair{&rx, kRx}, {&rx2, kRx2}, {&rx3, kRx3}})
        EXPECT_EQ(heard(*peer, uuid, kQuietMs), "nothing") << uuid;
    now = kStart + kHubWarmupMs;
    end_warmup_when_due(context);
    EXPECT_EQ(heard(rx, kRx), "route: 4465") << "told at last that its primary is not online";
    EXPECT_EQ(heard(rx2, kRx2), "route: 4465");
    EXPECT_EQ(heard(rx3, kRx3), "route:");
    EXPECT_FALSE(context.warmup_end_ms.has_value());
    pass(5000, b_live);
    end_warmup_when_due(context);
    EXPECT_EQ(heard(rx, kRx, kQuietMs), "nothing") << "once only";

    // From here on every REGISTER is answered.
    receiver_registers(kRx, rx);
    EXPECT_EQ(heard(rx, kRx), "route: 4465");
}

// The receive loop ends the warm-up by itself, with no datagram to wake it.
TEST_F(AssignmentRulesTest, TheLoopThreadEndsTheWarmup) {
    routes({route_of(kRx, kA)});
    UdpPeer rx;
    receiver_registers(kRx, rx);
    ASSERT_EQ(heard(rx, kRx, kQuietMs), "nothing");
    ASSERT_TRUE(net::set_recv_timeout_ms(hub.sock, 250));
    std::atomic<bool> running{true};
    std::thread loop(udp_receive_loop, std::make_unique<UdpLoopContext>(context), std::cref(running));
    EXPECT_EQ(heard(rx, kRx, 600), "nothing") << "not before its end";
    now = kStart + kHubWarmupMs;
    EXPECT_EQ(heard(rx, kRx), "route:");
    running = false;
    loop.join();
}

// The receive loop looks for silent senders by itself, with no datagram to
// wake it.
TEST_F(AssignmentRulesTest, TheLoopThreadLooksForSilentSenders) {
    context.warmup_end_ms.reset();
    routes({route_of(kRx, kA)});
    UdpPeer rx, sender_a;
    registers(kA, kRoleSender, kPortA, sender_a);
    receiver_registers(kRx, rx);
    ASSERT_EQ(heard(rx, kRx), "route: 4464");
    ASSERT_TRUE(net::set_recv_timeout_ms(hub.sock, 250));
    std::atomic<bool> running{true};
    std::thread loop(udp_receive_loop, std::make_unique<UdpLoopContext>(context), std::cref(running));
    // The clock runs at twice real time, so the loop looks many times on the way.
    std::optional<test::Datagram> told;
    for (int step = 0; step < 200 && !told; ++step) {
        now += 100;
        told = rx.receive(50);
        if (told) {
            EXPECT_GT(now.load(), kStart + EndpointRegistry::kOnlineMs) << "told while still online";
        }
    }
    running = false;
    loop.join();
    ASSERT_TRUE(told.has_value());
    AssignmentInfo a;
    ASSERT_TRUE(parse_assignment(told->bytes.data() + kHeaderSize, told->bytes.size() - kHeaderSize, a));
    EXPECT_TRUE(a.has_route);
    EXPECT_TRUE(a.entries.empty());
}

}  // namespace
}  // namespace tw
