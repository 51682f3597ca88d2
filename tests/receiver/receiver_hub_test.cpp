// The receiver's side of the hub against the real hub UDP loop: the reporter
// registers and reports, the start-up query gets its ASSIGNMENT, and the hub's
// ASSIGNMENTs and COMMANDs reach the route state and the mute flag.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/reporter/hub_reporter.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/hub_datagrams.hpp"
#include "hub/udp_control_loop.hpp"
#include "receiver/hub_bootstrap.hpp"
#include "receiver/hub_commands.hpp"
#include "receiver/hub_route_state.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

const std::string kTx = "a1a1a1a1-1111-4111-8111-111111111111";
const std::string kRx = "c0c0c0c0-0000-4000-8000-00000000000a";

// Loose: a STATUS takes 500 ms to come, more on a loaded machine.
constexpr int kWaitMs = 15000;

HubStatusSnapshot sender_snapshot() {
    HubStatusSnapshot s;
    s.state = kStateStreaming;
    s.sample_rate = 48000;
    s.channels = 2;
    s.peak_l = 0.5f;
    s.packets_rx = 42;
    return s;
}

// The reporter and the query bind all local addresses: only inside the private namespace.
struct ReceiverHubTest : ::testing::Test {
    EndpointRegistry registry;
    HubConfig config;
    SocketHandle hub{net::open_udp()};  // the hub's UDP port on 127.0.0.1
    const std::string hub_ip = "127.0.0.1";
    uint16_t hub_port = 0;
    std::atomic<bool> running{true};
    std::thread loop;

    void SetUp() override {
        TW_REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(net::bind_socket(hub.sock, test::ipv4(hub_ip), 0, false));
        ASSERT_TRUE(net::set_recv_timeout_ms(hub.sock, 250));
        hub_port = net::local_port(hub.sock);
        loop = std::thread(udp_receive_loop,
                           std::make_unique<UdpLoopContext>(UdpLoopContext{&hub, &registry, &config, std::nullopt}),
                           std::cref(running));
    }
    void TearDown() override {
        running = false;
        if (loop.joinable()) loop.join();
    }
    void route_rx_to_tx() {
        std::string err;
        ASSERT_TRUE(config.apply_json(
            {{"version", 1}, {"routes", {{{"receiver_uuid", kRx}, {"primary_sender_uuid", kTx}}}}}, &err))
            << err;
    }
    bool start_sender(HubReporter& r) {
        r.set_devices({{"Line In", 2, true}, {"Mic", 1, false}}, [] { return 1; });
        r.aac_available = true;
        return r.start({.hub_ip = hub_ip,
                        .hub_port = hub_port,
                        .role = kRoleSender,
                        .uuid = kTx,
                        .hostname = "studio",
                        .name = "Desk",
                        .port = 4464,
                        .snapshot_fn = sender_snapshot,
                        .packet_fn = nullptr});
    }
};

TEST_F(ReceiverHubTest, SenderReporterFillsTheRegistry) {
    HubReporter sender;
    ASSERT_TRUE(start_sender(sender));
    Endpoint e;
    ASSERT_TRUE(test::wait_until([&] { return registry.get(kTx, &e) && e.status.packets_rx == 42; }, kWaitMs));
    EXPECT_EQ(e.status.role, kRoleSender);
    EXPECT_EQ(e.name, "Desk");
    EXPECT_EQ(e.hostname, "studio");
    EXPECT_EQ(e.port, 4464);
    EXPECT_TRUE(e.aac_available);
    EXPECT_EQ(e.ip, "127.0.0.1");
    EXPECT_EQ(e.devices, (std::vector<EndpointDevice>{{"Line In", 2, true}, {"Mic", 1, false}}));
    EXPECT_EQ(e.selected_device_index, 1);
    EXPECT_EQ(e.status.state, kStateStreaming);
    EXPECT_NEAR(e.status.peak_l, 0.5f, 1e-4);
    sender.stop();
}

TEST_F(ReceiverHubTest, StartUpQueryGetsTheRoutedSenderOrIdle) {
    // Answered with an empty address means the hub replied and has no sender for this receiver.
    // That has to stay distinguishable from a hub that did not reply at all.
    BootstrapResult idle = hub_bootstrap(hub_ip, hub_port, kRx, "studio", "Kitchen", 3000);
    EXPECT_TRUE(idle.answered) << "a hub without a route answers too";
    EXPECT_EQ(idle.ip, "");

    route_rx_to_tx();
    HubReporter sender;
    ASSERT_TRUE(start_sender(sender));
    // The route names only a UUID. The address and port handed out come from the sender's
    // registration, so it must have arrived before the query.
    ASSERT_TRUE(test::wait_until([&] { return registry.get(kTx, nullptr); }, kWaitMs));
    BootstrapResult routed = hub_bootstrap(hub_ip, hub_port, kRx, "studio", "Kitchen", 3000);
    EXPECT_TRUE(routed.answered);
    EXPECT_EQ(routed.ip, "127.0.0.1");
    EXPECT_EQ(routed.port, 4464);
    sender.stop();
}

TEST_F(ReceiverHubTest, AssignmentAndCommandsReachTheReceiver) {
    route_rx_to_tx();
    HubReporter sender;
    ASSERT_TRUE(start_sender(sender));
    ASSERT_TRUE(test::wait_until([&] { return registry.get(kTx, nullptr); }, kWaitMs));

    HubRouteState route;
    route.set_own_uuid(kRx);
    std::atomic<int> pending{-1};
    std::atomic<bool> muted{false};
    HubPacketTargets targets{route, pending, muted, kRx};
    HubReporter receiver;
    ASSERT_TRUE(receiver.start({.hub_ip = hub_ip,
                                .hub_port = hub_port,
                                .role = kRoleReceiver,
                                .uuid = kRx,
                                .hostname = "studio",
                                .name = "Kitchen",
                                .port = 50000,
                                .snapshot_fn = nullptr,
                                .packet_fn = [&targets](const TWPacketHeader& h, const uint8_t* p, size_t n) {
                                    handle_hub_packet(targets, h, p, n);
                                }}));
    // The hub answers the reporter's REGISTER with the route.
    ASSERT_TRUE(test::wait_until([&] { return route.generation() == 1; }, kWaitMs));
    AssignedSender primary;
    ASSERT_TRUE(route.primary_route(&primary));
    EXPECT_EQ(primary, (AssignedSender{"127.0.0.1", 4464}));
    EXPECT_TRUE(route.route_active());

    ASSERT_TRUE(send_mute(hub, registry, kRx, true));
    ASSERT_TRUE(test::wait_until([&] { return muted.load(); }, kWaitMs));
    ASSERT_TRUE(send_select_device(hub, registry, kRx, 3));
    ASSERT_TRUE(test::wait_until([&] { return pending.load() == 3; }, kWaitMs));

    // The web console drops the route: the next push says so.
    ASSERT_TRUE(config.apply_json({{"version", 1}, {"routes", nlohmann::json::array()}}, nullptr));
    push_assignments(hub, config, registry);
    ASSERT_TRUE(test::wait_until([&] { return route.generation() == 2; }, kWaitMs));
    EXPECT_FALSE(route.route_active());
    EXPECT_FALSE(route.primary_route(nullptr));
    receiver.stop();
    sender.stop();
}

}  // namespace
}  // namespace tw
