// tw_hub as a whole: started as a child process from a copy of the program in
// a temporary folder (its identity, routes file and web folder live beside it),
// inside a fresh network namespace of its own, so its fixed ports are private.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/identity/host_label.hpp"
#include "common/identity/identity_file.hpp"
#include "common/mdns/mdns_browser.hpp"
#include "common/platform/net.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/reporter/hub_reporter.hpp"
#include "hub/routes_file.hpp"
#include "hub/web/web_root.hpp"
#include "tests/support/command_lines.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/mdns_probe.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/readme_commands.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using nlohmann::json;
using test::ProgramProcess;

const std::string kReceiver = "11111111-2222-4333-8444-555555555555";
const std::string kSender = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Used in routes but never registered, so it serves as a sender that is offline.
const std::string kOtherSender = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";

using test::HttpReply;

HttpReply http(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& ip = "127.0.0.1") {
    return test::http_request(port, method, path, body, "", ip);
}

// The next hub datagram of `type` that reaches the peer within 2 s.
std::vector<uint8_t> next_of_type(const test::UdpPeer& peer, uint8_t type) {
    // Datagrams of other types are read and dropped. The 2 s wait starts anew for each datagram
    // and at most ten are looked at; an empty result means that none of the wanted type was found.
    for (int i = 0; i < 10; ++i) {
        auto d = peer.receive(2000);
        if (!d) break;
        // The length is checked first because read_header needs a whole header behind the pointer.
        if (d->bytes.size() >= kHeaderSize && read_header(d->bytes.data()).type == type) return d->bytes;
    }
    return {};
}

class HubProgram : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string exe;

    void SetUp() override {
        TW_REQUIRE_PRIVATE_NETNS();
        // The test process itself moves into the namespace and the child inherits it, so the peers
        // and the HTTP client here share one loopback with the hub.
        ASSERT_TRUE(test::enter_fresh_netns());
        exe = dir.file("tw_hub");
        std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_hub", exe);
    }

    // The tag names the two output files, so a second process in the same test needs a tag of its
    // own. Only the launch is checked here, which leaves the method usable for runs that are meant
    // to fail.
    std::unique_ptr<ProgramProcess> start(const std::vector<std::string>& args, const std::string& tag = "hub") {
        auto p = std::make_unique<ProgramProcess>(exe, args, dir.file(tag + ".out"), dir.file(tag + ".err"));
        EXPECT_TRUE(p->started());
        return p;
    }
    // Tests talk to the ports right after this returns, so they depend on the hub printing this
    // line only once it is listening. A timeout is recorded with both outputs, but the process is
    // still returned.
    std::unique_ptr<ProgramProcess> start_running(const std::vector<std::string>& args) {
        auto p = start(args);
        EXPECT_TRUE(p->wait_for_output("Hub running. Press Ctrl-C to stop.\n", 10000)) << p->out() << p->err();
        return p;
    }
};

TEST_F(HubProgram, CommandLineEndsBeforeStartingAnything) {
    const std::string usage =
        "Usage: tw_hub [--udp-port N] [--http-port N] [--http-bind IP]\n"
        "              [--config PATH] [--web-dir DIR]\n"
        "Defaults: --udp-port 4465 --http-port 4466 --http-bind 0.0.0.0\n"
        "Config defaults to <bindir>/tide_whistle_hub.json.\n"
        "Web dir defaults to <bindir>/web/. If absent, uses embedded UI.\n";
    const std::vector<test::CommandLineCase> cases = {
        {{"--version"}, 0, "tw_hub 1.1.0+107\n", ""},
        {{"--bogus", "-v"}, 0, "tw_hub 1.1.0+107\n", ""},
        {{"--help"}, 0, usage, ""},
        {{"--help", "--bogus"}, 0, usage, ""},
        {{"--bogus", "--help"}, 2, "", "tw_hub: unknown argument '--bogus' (try --help)\n"},
        {{"--udp-port"}, 2, "", "tw_hub: unknown argument '--udp-port' (try --help)\n"},
        {{"--\x1b[2J\x1b]0;x\x07"}, 2, "", "tw_hub: unknown argument '--?[2J?]0;x?' (try --help)\n"},
    };
    test::expect_command_lines(exe, dir.path(), cases);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"run.err", "run.out", "tw_hub"})) << "no identity file written";
}

// Paths and the address from the command line are shown as text, and so is
// what a bad routes file says.
TEST_F(HubProgram, EchoesOfTheCommandLineCarryNoControlBytes) {
    const std::string config = dir.file("routes\x1b[2J.json");
    test::write_file(config, "{\"version\": \xc2\x9b");
    const test::ProgramRun run = test::run_program(
        exe, {"--config", config, "--web-dir", dir.file("web\x1b]0;x\x07/"), "--http-bind", "10.77.0.1\x1b[31m"},
        dir.path());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.out.find("  Config     : \x1b[2m" + dir.file("routes?[2J.json") + "\x1b[0m\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  Web dir    : \x1b[2m" + dir.file("web?]0;x?/") + "\x1b[0m  (using embedded fallback)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("; moved bad file to " + dir.file("routes?[2J.json.broken-")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("http_server: invalid bind IP: 10.77.0.1?[31m\n"), std::string::npos) << run.err;
    for (const std::string raw : {"\x1b[2J", "\x1b]", "\x07", "\x1b[31m", "\xc2\x9b"}) {
        EXPECT_EQ(run.out.find(raw), std::string::npos) << testing::PrintToString(raw);
        EXPECT_EQ(run.err.find(raw), std::string::npos) << testing::PrintToString(raw);
    }
}

TEST_F(HubProgram, WholeRunFromStartToSignal) {
    const std::string routes_path = dir.file("tide_whistle_hub.json");
    test::write_file(routes_path, json{{"version", 1},
                                       {"routes", json::array({json{{"receiver_uuid", kReceiver},
                                                                    {"receiver_name", "Den"},
                                                                    {"primary_sender_uuid", kSender},
                                                                    {"fallback_sender_uuids", json::array()}}})}}
                                      .dump());
    auto hub = start_running({});
    const std::string uuid = read_identity_file(dir.file("tide_whistle_id_hub")).uuid;
    const std::string label = host_label();
    EXPECT_EQ(hub->out(), "\n\x1b[1mTidewhistler Hub\x1b[0m \x1b[2mv1.1.0+107\x1b[0m  (\x1b[1m" + label +
                              "\x1b[0m)\n"
                              "  Identity   : \x1b[2m" +
                              uuid +
                              "\x1b[0m\n"
                              "  UDP listen : \x1b[1;36m10.77.0.1:4465\x1b[0m\n"
                              "  HTTP listen: \x1b[1;36m10.77.0.1:4466\x1b[0m\n"
                              "  Config     : \x1b[2m" +
                              routes_path +
                              "\x1b[0m\n"
                              "  Web dir    : \x1b[2m" +
                              dir.file("web/") +
                              "\x1b[0m  (using embedded fallback)\n"
                              "Hub running. Press Ctrl-C to stop.\n");
    EXPECT_NE(hub->err().find("[mdns] advertising hub as '" + label + "' on UDP :4465\n"), std::string::npos);

    // A sender and a receiver register; the receiver is answered with its route.
    const net::Ipv4Address hub_udp = net::make_address(test::ipv4("127.0.0.1"), 4465);
    test::UdpPeer sender, receiver;
    ASSERT_TRUE(sender.send_to(hub_udp, build_register({kRoleSender, 0, 5004, kSender, "deck-host", "Deck"})));
    ASSERT_TRUE(
        test::wait_until([&] { return http(4466, "GET", "/api/status").body.find(kSender) != std::string::npos; }));
    ASSERT_TRUE(receiver.send_to(hub_udp, build_register({kRoleReceiver, 0, 6000, kReceiver, "den-host", "Den"})));
    std::vector<uint8_t> a = next_of_type(receiver, kPacketAssignment);
    ASSERT_FALSE(a.empty());
    AssignmentInfo assignment;
    ASSERT_TRUE(parse_assignment(a.data() + kHeaderSize, a.size() - kHeaderSize, assignment));
    ASSERT_EQ(assignment.entries.size(), 1u);
    EXPECT_EQ(assignment.entries[0].ip, "127.0.0.1");
    EXPECT_EQ(assignment.entries[0].port, 5004);

    // The API and the page.
    HttpReply r = http(4466, "GET", "/api/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"phase", "D"}, {"uuid", uuid}}));
    r = http(4466, "GET", "/api/status");
    ASSERT_EQ(r.status, 200);
    const json status = json::parse(r.body);
    EXPECT_EQ(status["hub"]["uuid"], uuid);
    EXPECT_EQ(status["hub"]["config_path"], routes_path);
    ASSERT_EQ(status["senders"].size(), 1u);
    EXPECT_EQ(status["senders"][0]["uuid"], kSender);
    ASSERT_EQ(status["receivers"].size(), 1u);
    EXPECT_EQ(status["receivers"][0]["uuid"], kReceiver);
    r = http(4466, "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, embedded_index_html);

    const json routes = {{"version", 1},
                         {"routes", json::array({json{{"receiver_uuid", kReceiver},
                                                      {"receiver_name", "Den"},
                                                      {"primary_sender_uuid", kOtherSender},
                                                      {"fallback_sender_uuids", json::array({kSender})}}})}};
    r = http(4466, "PUT", "/api/config", routes.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), routes);
    a = next_of_type(receiver, kPacketAssignment);
    ASSERT_TRUE(parse_assignment(a.data() + kHeaderSize, a.size() - kHeaderSize, assignment));
    ASSERT_EQ(assignment.entries.size(), 1u) << "only the online fallback is listed";
    EXPECT_EQ(assignment.entries[0].port, 5004);
    r = http(4466, "POST", "/api/mute", json{{"receiver_uuid", kReceiver}, {"muted", true}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(next_of_type(receiver, kPacketCommand).empty());
    const std::string saved = test::read_file(routes_path).value_or("");
    EXPECT_EQ(saved, routes_file_text(routes));

    // Found by our browser and by an independent one.
    const std::vector<MdnsPeer> hubs = browse_hub(800);
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].ip, "10.77.0.1");
    EXPECT_EQ(hubs[0].port, 4465);
    const std::string found = test::run_command(
        "/usr/bin/python3 " TW_SOURCE_DIR "/tests/tools/zeroconf_peer.py browse _Tidewhistler-hub._udp.local. 1.5");
    EXPECT_NE(found.find("\"port\": 4465"), std::string::npos) << found;
    EXPECT_NE(found.find("\"properties\": {\"role\": \"hub\"}"), std::string::npos) << found;

    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait_exit(5000), 0);
    const std::string out = hub->out();
    EXPECT_EQ(out.substr(out.size() - 13), "Hub stopped.\n");
    EXPECT_EQ(test::read_file(routes_path).value_or(""), saved) << "nothing is written at the stop";
    EXPECT_FALSE(std::filesystem::exists(routes_path + ".tmp"));
}

TEST_F(HubProgram, SecondHubOnTheSameUdpPortFails) {
    auto first = start_running({"--http-port", "4466"});
    // The HTTP port differs so that only the UDP port collides, and the tag keeps the two outputs
    // in separate files.
    auto second = start({"--http-port", "4467"}, "second");
    EXPECT_EQ(second->wait_exit(5000), 1);
    // All of stderr is compared, so the failed bind must end the run before any mDNS line is
    // printed.
    EXPECT_EQ(second->err(), "tw_hub: bind UDP :4465 failed (already in use?)\n");
    EXPECT_EQ(second->out().find("Hub running"), std::string::npos);
    // Stopped by SIGINT, where the other tests use SIGTERM; both must lead to the same orderly end
    // with code 0.
    first->signal(SIGINT);
    EXPECT_EQ(first->wait_exit(5000), 0);
    EXPECT_NE(first->out().find("Hub stopped.\n"), std::string::npos);
}

TEST_F(HubProgram, TakenHttpPortEndsWithExitOne) {
    // The port has to be bound and listening before the hub starts, or the hub would get it.
    net::Socket holder = net::open_tcp();
    ASSERT_TRUE(net::bind_socket(holder, 0, 4466, false));
    ASSERT_TRUE(net::listen_tcp(holder, 1));
    auto hub = start({});
    EXPECT_EQ(hub->wait_exit(5000), 1);
    const std::string err = hub->err();
    const std::string last = "tw_hub: HTTP server failed to start on port 4466\n";
    // Other messages may come before the last line, so only the end of stderr is compared. The
    // size check keeps the subtraction from wrapping.
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_EQ(hub->out().find("Hub stopped."), std::string::npos);
    net::close_socket(holder);
}

TEST_F(HubProgram, OwnWebFolderConfigPathAndBindAddress) {
    std::filesystem::create_directories(dir.file("site"));
    test::write_file(dir.file("site/index.html"), "<p>own page</p>");
    test::write_file(dir.file("site/app.js"), "let x = 1;");
    // Every option is given, so neither a default port nor a default path is used. The page and
    // the script come from the site folder, where /web/app.js stands for site/app.js.
    auto hub = start_running({"--udp-port", "5100", "--http-port", "5101", "--http-bind", "10.77.0.1", "--web-dir",
                              dir.file("site/"), "--config", dir.file("elsewhere.json")});
    const std::string out = hub->out();
    EXPECT_NE(out.find("  HTTP listen: \x1b[1;36m10.77.0.1:5101\x1b[0m\n"), std::string::npos);
    EXPECT_NE(out.find("  Config     : \x1b[2m" + dir.file("elsewhere.json") + "\x1b[0m\n"), std::string::npos);
    EXPECT_NE(out.find("  Web dir    : \x1b[2m" + dir.file("site/") + "\x1b[0m  (using files)\n"), std::string::npos);
    EXPECT_FALSE(test::tcp_exchange(5101, "GET / HTTP/1.1\r\n\r\n").connected) << "bound to 10.77.0.1 only";
    EXPECT_EQ(http(5101, "GET", "/", "", "10.77.0.1").body, "<p>own page</p>");
    EXPECT_EQ(http(5101, "GET", "/web/app.js", "", "10.77.0.1").body, "let x = 1;");
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait_exit(5000), 0);
}

TEST_F(HubProgram, NoAddressShowsZeros) {
    ASSERT_EQ(std::system("ip addr del 10.77.0.1/32 dev lo"), 0);
    // The text x reads as port 0. The banner then shows that 0 as it was given, not the port the
    // system picked.
    auto hub = start_running({"--udp-port", "x"});
    const std::string out = hub->out();
    EXPECT_NE(out.find("  UDP listen : \x1b[1;36m0.0.0.0:0\x1b[0m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  HTTP listen: \x1b[1;36m0.0.0.0:4466\x1b[0m\n"), std::string::npos) << out;
    hub->signal(SIGTERM);
    EXPECT_EQ(hub->wait_exit(5000), 0);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// The README's examples of the JSON API, each command as it stands there,
// against a hub that knows a sender and a receiver.
class ReadmeApiExamples : public HubProgram {
protected:
    struct Endpoint {
        HubReporter reporter;
        std::mutex mutex;
        std::vector<CommandInfo> commands;
    };
    void report(Endpoint& e, uint8_t role, const std::string& uuid) {
        e.reporter.set_devices({{"First", 2, true}, {"Second", 2, false}}, [] { return 0; });
        ASSERT_TRUE(e.reporter.start({.hub_ip = "127.0.0.1",
                                      .hub_port = 4465,
                                      .role = role,
                                      .uuid = uuid,
                                      .hostname = "host",
                                      .name = "Den",
                                      .port = 4464,
                                      .snapshot_fn = [] { return HubStatusSnapshot{}; },
                                      .packet_fn =
                                          [&e](const TWPacketHeader& h, const uint8_t* p, size_t n) {
                                              CommandInfo c;
                                              if (h.type != kPacketCommand || !parse_command(p, n, c)) return;
                                              std::lock_guard<std::mutex> lock(e.mutex);
                                              e.commands.push_back(c);
                                          }}));
    }
    bool got(Endpoint& e, uint8_t command, uint16_t value) {
        return test::wait_until([&] {
            std::lock_guard<std::mutex> lock(e.mutex);
            for (const CommandInfo& c : e.commands)
                if (c.command == command && c.value == value) return true;
            return false;
        });
    }
};

TEST_F(ReadmeApiExamples, WorkAsWritten) {
    auto hub = start_running({});
    Endpoint sender, receiver;
    report(sender, kRoleSender, kSender);
    report(receiver, kRoleReceiver, kReceiver);
    ASSERT_TRUE(test::wait_until([&] {
        const HttpReply r = http(4466, "GET", "/api/status");
        if (r.status != 200) return false;
        const json s = json::parse(r.body);
        return s["senders"].size() == 1 && s["receivers"].size() == 1;
    }));

    const std::vector<std::string> commands =
        test::commands_of_section(test::read_file(TW_SOURCE_DIR "/README.md").value_or(""), "## Scripting the hub");
    ASSERT_EQ(commands.size(), 5u);
    std::vector<json> answers;
    for (std::string c : commands) {
        for (auto [name, uuid] : {std::pair{"RECEIVER_UUID", kReceiver}, std::pair{"SENDER_UUID", kSender}})
            for (size_t at = c.find(name); at != std::string::npos; at = c.find(name))
                c.replace(at, std::string(name).size(), uuid);
        SCOPED_TRACE(c);
        int code = -1;
        const std::string out = test::run_command(c, &code);
        EXPECT_EQ(code, 0);
        answers.push_back(json::parse(out, nullptr, false));
        EXPECT_FALSE(answers.back().is_discarded()) << out;
        EXPECT_FALSE(answers.back().contains("error")) << out;
    }
    EXPECT_EQ(answers[0]["receivers"][0]["uuid"], kReceiver);
    EXPECT_EQ(answers[1]["version"], 1);
    EXPECT_EQ(answers[2]["routes"][0]["primary_sender_uuid"], kSender);
    EXPECT_EQ(answers[3], json({{"ok", true}}));
    EXPECT_EQ(answers[4], json({{"ok", true}}));
    EXPECT_TRUE(got(receiver, kCommandMute, 1));
    EXPECT_TRUE(got(sender, kCommandSelectDevice, 1));
    sender.reporter.stop();
    receiver.reporter.stop();
}

}  // namespace
}  // namespace tw
