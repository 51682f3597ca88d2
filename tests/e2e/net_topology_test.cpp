// The test LAN: hosts in namespaces of their own behind a bridge. Each sees
// only its own link and address, they reach each other by unicast and by
// mDNS, a program started in a host (on a terminal too) lives there, and
// nothing leaves the LAN.
#include "tests/support/net_topology.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "common/mdns/mdns_browser.hpp"
#include "tests/support/command.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw::test {
namespace {

class NetTopologyTest : public FreshNetnsTest {
protected:
    void SetUp() override {
        FreshNetnsTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        topology = std::make_unique<NetTopology>();
        ASSERT_TRUE(topology->ok());
        for (const char* name : {"one", "two", "three"}) ASSERT_NE(topology->add_host(name), nullptr) << name;
    }
    const NetHost& host(size_t i) const { return *topology->hosts()[i]; }

    std::unique_ptr<NetTopology> topology;
};

TEST_F(NetTopologyTest, EachHostHasItsOwnLinkAndNoWayOut) {
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(host(i).name);
        EXPECT_EQ(host(i).ip, "10.77.1." + std::to_string(i + 1));
        std::string addresses, routes;
        ASSERT_TRUE(run_in(host(i), [&] {
            addresses = run_command("ip -4 -o addr show | awk '{print $2, $4}'");
            routes = run_command("ip route show table all type unicast");
        }));
        EXPECT_EQ(addresses, "lo 127.0.0.1/8\neth0 " + host(i).ip + "/24\n");
        EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
        bool sent = true;
        run_in(host(i), [&] {
            UdpPeer peer(host(i).ip);
            sent = peer.send_to(net::make_address(ipv4("192.0.2.1"), 9), std::vector<uint8_t>{1});
        });
        EXPECT_FALSE(sent) << "an address outside the LAN is unreachable";
    }
}

TEST_F(NetTopologyTest, HostsReachEachOtherAndTheTest) {
    std::optional<UdpPeer> on_two, on_three;
    run_in(host(1), [&] { on_two.emplace(host(1).ip); });
    run_in(host(2), [&] { on_three.emplace(host(2).ip); });
    UdpPeer on_bridge(NetTopology::kBridgeIp);
    const std::vector<uint8_t> hello{'h', 'i'};

    run_in(host(0), [&] {
        UdpPeer on_one(host(0).ip);
        EXPECT_TRUE(on_one.send_to(on_two->address(), hello));
        EXPECT_TRUE(on_one.send_to(on_bridge.address(), hello));
    });
    auto got = on_two->receive(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, hello);
    EXPECT_EQ(got->from.ip_be, ipv4(host(0).ip));
    ASSERT_TRUE(on_bridge.receive(2000));
    EXPECT_TRUE(on_bridge.send_to(on_three->address(), hello));
    EXPECT_TRUE(on_three->receive(2000));
}

TEST_F(NetTopologyTest, ProgramInOneHostIsFoundByMdnsFromAnother) {
    TempDir dir;
    const std::string exe = dir.file("tw_hub");
    std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_hub", exe);
    std::unique_ptr<ProgramProcess> hub;
    run_in(host(0), [&] {
        hub = std::make_unique<ProgramProcess>(exe, std::vector<std::string>{}, dir.file("out"), dir.file("err"));
    });
    ASSERT_TRUE(hub->wait_for_output("Hub running.", 15000)) << hub->out() << hub->err();
    EXPECT_NE(hub->out().find("UDP listen : \x1b[1;36m" + host(0).ip + ":4465"), std::string::npos) << hub->out();

    // A loaded machine may answer after one browse is over: browse again until it does.
    std::vector<MdnsPeer> found;
    wait_until(
        [&] {
            run_in(host(2), [&] { found = browse_hub(800); });
            return !found.empty();
        },
        15000, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].ip, host(0).ip);
    EXPECT_EQ(found[0].port, 4465);
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait_exit(15000), 0);
}

TEST_F(NetTopologyTest, ProgramOnATerminalRunsInItsHostUntilItEnds) {
    TempDir dir;
    std::unique_ptr<TerminalProgram> shell;
    // Started from the host's thread, whose life the child is tied to: it must
    // outlive the call that started it.
    run_in(host(1), [&] {
        shell = std::make_unique<TerminalProgram>(
            "/bin/sh", std::vector<std::string>{"-c", "ip -4 -o addr show dev eth0; read line; echo got:$line"},
            dir.file("err"));
    });
    ASSERT_TRUE(shell->started());
    EXPECT_NE(shell->wait_for_screen(host(1).ip + "/24", 15000), std::string::npos) << shell->screen();
    shell->type("hello\r");
    EXPECT_NE(shell->wait_for_screen("got:hello", 15000), std::string::npos) << shell->screen();
    EXPECT_EQ(shell->wait_exit(15000), 0);
}

}  // namespace
}  // namespace tw::test
