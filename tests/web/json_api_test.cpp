#include "hub/web/json_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagrams.hpp"
#include "hub/route_pushes.hpp"
#include "hub/web/http_server.hpp"
#include "hub/web/web_console_routes.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/udp_peer.hpp"

namespace tw {
namespace {

using nlohmann::json;
using test::UdpPeer;

constexpr int kWaitMs = 3000;
const std::string kHub = "99999999-9999-4999-8999-999999999999";
const std::string kSender = "a1a1a1a1-1111-4111-8111-111111111111";
const std::string kOtherSender = "a2a2a2a2-2222-4222-8222-222222222222";
const std::string kReceiver = "c0c0c0c0-0000-4000-8000-00000000000a";
const std::string kOtherReceiver = "c1c1c1c1-0000-4000-8000-00000000000b";

// Status 0 stands for a reply that could not be taken apart, which no expected status equals.
struct Reply {
    int status = 0;
    std::string content_type;
    std::string body;
};

// Status line, Content-Type and body of a whole HTTP reply.
Reply parse_reply(const std::string& raw) {
    Reply r;
    size_t head_end = raw.find("\r\n\r\n");
    // The blank line must be there, as both the end of the headers and the start of the body are
    // measured from it.
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return r;
    // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
    r.status = std::stoi(raw.substr(9, 3));
    // The CR LF in front ties the match to the start of a header line, and the comparison with
    // head_end keeps out a match inside the body.
    const std::string key = "\r\nContent-Type: ";
    size_t at = raw.find(key);
    if (at != std::string::npos && at < head_end)
        r.content_type = raw.substr(at + key.size(), raw.find("\r\n", at + key.size()) - at - key.size());
    r.body = raw.substr(head_end + 4);
    return r;
}

// What the JSON library says about a body it cannot parse.
std::string parse_message(const std::string& body) {
    // Asking the library keeps the expected texts in step with its wording. A body that does parse
    // yields a "(parsed ...)" text, which shows up as a mismatch in the row that used it.
    try {
        json parsed = json::parse(body);
        return "(parsed " + parsed.dump() + ")";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Built with the library so that quotes and control characters in the message are escaped as in a
// real reply.
std::string error_body(const std::string& message) { return json{{"error", message}}.dump(); }

// Returns a bare handle that the caller must take over; the fixture puts it into a SocketHandle.
net::Socket loopback_udp() {
    net::Socket s = net::open_udp();
    EXPECT_TRUE(net::bind_socket(s, test::ipv4("127.0.0.1"), 0, false));
    return s;
}

// The next datagram at `peer` when it is of `type` and parses.
template <class Info>
std::optional<Info> next_datagram(const UdpPeer& peer, uint8_t type, bool (*parse)(const uint8_t*, size_t, Info&)) {
    auto d = peer.receive(kWaitMs);
    Info info;
    if (!d || d->bytes.size() < kHeaderSize || read_header(d->bytes.data()).type != type ||
        !parse(d->bytes.data() + kHeaderSize, d->bytes.size() - kHeaderSize, info))
        return std::nullopt;
    return info;
}

std::optional<CommandInfo> next_command(const UdpPeer& peer) {
    return next_datagram<CommandInfo>(peer, kPacketCommand, parse_command);
}

std::optional<AssignmentInfo> next_assignment(const UdpPeer& peer) {
    return next_datagram<AssignmentInfo>(peer, kPacketAssignment, parse_assignment);
}

// A hub as its main program wires it, minus the UDP thread: endpoints are
// put into the registry directly, from the addresses of fake peers, and the
// hub's datagrams to them are read there.
class JsonApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No file exists yet in the new folder, so the configuration starts without routes, as the
        // "GET config" row shows.
        config.load(config_path());
        bindings.web_dir = dir.path();
        bindings.hub = {kHub, "hub-host", config_path(), kStartMs};
        bindings.registry = &registry;
        bindings.config = &config;
        bindings.udp_socket = &hub_socket;
        register_web_console(server, bindings);
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
    }

    std::string config_path() const { return dir.file("tide_whistle_hub.json"); }

    void add(uint8_t role, const std::string& uuid, const std::string& name, const std::string& ip, uint16_t udp_port,
             uint16_t port = 4464, uint8_t flags = 0, const std::string& hostname = "host") {
        RegisterInfo i;
        i.role = role;
        i.flags = flags;
        i.port = port;
        i.uuid = uuid;
        i.hostname = hostname;
        i.name = name;
        registry.register_endpoint(i, ip, udp_port);
    }
    void add(uint8_t role, const std::string& uuid, const std::string& name, const UdpPeer& peer) {
        add(role, uuid, name, peer.ip(), peer.port());
    }
    void status(const StatusInfo& s, const std::string& ip = "127.0.0.1", uint16_t udp_port = 1) {
        registry.update_status(s, ip, udp_port);
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: hub-host.local\r\n";
        if (method == "POST" || method == "PUT") request += "Content-Type: application/json\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        test::RawExchange ex = test::tcp_exchange(server.bound_port(), request + "\r\n" + body);
        EXPECT_TRUE(ex.closed);
        return parse_reply(ex.reply);
    }

    // A request with exactly these header lines (each ending in CR LF).
    Reply call_with(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body = "") {
        const std::string request = method + " " + path + " HTTP/1.1\r\n" + headers +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        test::RawExchange ex = test::tcp_exchange(server.bound_port(), request);
        EXPECT_TRUE(ex.closed);
        return parse_reply(ex.reply);
    }

    void expect_silence(const UdpPeer& peer) {
        // Silence can only be watched for a while, so each call costs 150 ms when it passes. The
        // message is evaluated only on failure, when `d` does hold a datagram.
        auto d = peer.receive(150);
        EXPECT_FALSE(d.has_value()) << "unexpected datagram of " << d->bytes.size() << " bytes";
    }

    static constexpr int64_t kStartMs = 1000;
    // The hub's clock, moved by hand: ages and uptime are exact because no real time enters them.
    // It stands before the registry, whose callback reads it.
    std::atomic<int64_t> now{kStartMs};
    test::TempDir dir;
    EndpointRegistry registry{[this] { return now.load(); }};
    HubConfig config;
    SocketHandle hub_socket{loopback_udp()};
    WebConsoleBindings bindings;
    UdpPeer sender_peer;
    UdpPeer receiver_peer;
    HttpServer server;  // last: gone before everything its handlers use
};

TEST_F(JsonApiTest, RequestsAndReplies) {
    add(kRoleSender, kSender, "Mic", sender_peer);
    add(kRoleReceiver, kReceiver, "Desk", receiver_peer);
    struct Command {
        const UdpPeer* to;
        std::string uuid;
        uint8_t command;
        uint16_t value;
    };
    struct Row {
        const char* what;
        std::string method, path, body;
        int status;
        std::string type, reply;
        std::optional<Command> command;
    };
    const std::string health = R"({"ok":true,"phase":"D","uuid":")" + kHub + "\"}";
    const std::string ok = R"({"ok":true})";
    const std::string shape = error_body("expected { receiver_uuid|sender_uuid, index }");
    const std::string range = error_body("index out of range");
    const std::string mute_shape = error_body("expected { receiver_uuid, muted }");
    const std::string json_type = "application/json";
    const std::string not_allowed = "method not allowed";
    auto select = [](const std::string& members) { return "{" + members + "}"; };
    const std::string tx = "\"sender_uuid\":\"" + kSender + "\"";
    const std::string rx = "\"receiver_uuid\":\"" + kReceiver + "\"";
    const Row rows[] = {
        {"health", "GET", "/api/health", "", 200, json_type, health, {}},
        {"health takes any method and body", "DELETE", "/api/health", "not json", 200, json_type, health, {}},
        {"select for a sender", "POST", "/api/select_device", select(tx + ",\"index\":2"), 200, json_type, ok,
         Command{&sender_peer, kSender, kCommandSelectDevice, 2}},
        {"highest index passed on", "POST", "/api/select_device", select(rx + ",\"index\":65535"), 200, json_type, ok,
         Command{&receiver_peer, kReceiver, kCommandSelectDevice, 65535}},
        {"both members: sender_uuid wins", "POST", "/api/select_device", select(rx + "," + tx + ",\"index\":1"), 200,
         json_type, ok, Command{&sender_peer, kSender, kCommandSelectDevice, 1}},
        {"float index", "POST", "/api/select_device", select(tx + ",\"index\":2.0"), 400, json_type, shape, {}},
        {"string index", "POST", "/api/select_device", select(tx + ",\"index\":\"2\""), 400, json_type, shape, {}},
        {"boolean index", "POST", "/api/select_device", select(tx + ",\"index\":true"), 400, json_type, shape, {}},
        {"no index", "POST", "/api/select_device", select(tx), 400, json_type, shape, {}},
        {"negative index", "POST", "/api/select_device", select(tx + ",\"index\":-1"), 400, json_type, range, {}},
        {"index 65536", "POST", "/api/select_device", select(tx + ",\"index\":65536"), 400, json_type, range, {}},
        {"index 2^32 is not 0",
         "POST",
         "/api/select_device",
         select(tx + ",\"index\":4294967296"),
         400,
         json_type,
         range,
         {}},
        {"index 2^63",
         "POST",
         "/api/select_device",
         select(tx + ",\"index\":9223372036854775808"),
         400,
         json_type,
         range,
         {}},
        {"receiver_uuid not a string",
         "POST",
         "/api/select_device",
         select(tx + ",\"receiver_uuid\":5,\"index\":1"),
         400,
         json_type,
         shape,
         {}},
        {"no uuid", "POST", "/api/select_device", select("\"index\":1"), 400, json_type, shape, {}},
        {"array", "POST", "/api/select_device", "[1,2]", 400, json_type, shape, {}},
        {"null", "POST", "/api/select_device", "null", 400, json_type, shape, {}},
        {"empty body",
         "POST",
         "/api/select_device",
         "",
         400,
         json_type,
         error_body("invalid JSON: " + parse_message("")),
         {}},
        {"trailing garbage",
         "POST",
         "/api/select_device",
         select(tx + ",\"index\":1") + " x",
         400,
         json_type,
         error_body("invalid JSON: " + parse_message(select(tx + ",\"index\":1") + " x")),
         {}},
        {"unknown endpoint",
         "POST",
         "/api/select_device",
         select("\"sender_uuid\":\"" + kOtherSender + "\",\"index\":0"),
         404,
         json_type,
         error_body("endpoint not in inventory or unreachable"),
         {}},
        {"mute", "POST", "/api/mute", select(rx + ",\"muted\":true"), 200, json_type, ok,
         Command{&receiver_peer, kReceiver, kCommandMute, 1}},
        {"unmute", "POST", "/api/mute", select(rx + ",\"muted\":false"), 200, json_type, ok,
         Command{&receiver_peer, kReceiver, kCommandMute, 0}},
        {"mute reaches a sender too", "POST", "/api/mute",
         select("\"receiver_uuid\":\"" + kSender + "\",\"muted\":true"), 200, json_type, ok,
         Command{&sender_peer, kSender, kCommandMute, 1}},
        {"muted as number", "POST", "/api/mute", select(rx + ",\"muted\":1"), 400, json_type, mute_shape, {}},
        {"muted as string", "POST", "/api/mute", select(rx + ",\"muted\":\"true\""), 400, json_type, mute_shape, {}},
        {"mute without uuid", "POST", "/api/mute", select("\"muted\":true"), 400, json_type, mute_shape, {}},
        {"mute unknown",
         "POST",
         "/api/mute",
         select("\"receiver_uuid\":\"nobody\",\"muted\":true"),
         404,
         json_type,
         error_body("receiver not in inventory or unreachable"),
         {}},
        {"mute bad JSON",
         "POST",
         "/api/mute",
         "{",
         400,
         json_type,
         error_body("invalid JSON: " + parse_message("{")),
         {}},
        {"GET mute", "GET", "/api/mute", "", 405, "text/plain", not_allowed, {}},
        {"GET select_device", "GET", "/api/select_device", "", 405, "text/plain", not_allowed, {}},
        {"method checked before the body", "PUT", "/api/mute", "{", 405, "text/plain", not_allowed, {}},
        {"POST config", "POST", "/api/config", "{}", 405, "text/plain", not_allowed, {}},
        {"DELETE config", "DELETE", "/api/config", "", 405, "text/plain", not_allowed, {}},
        {"lower-case put", "put", "/api/config", "{}", 405, "text/plain", not_allowed, {}},
        {"GET config", "GET", "/api/config", "", 200, json_type, R"({"routes":[],"version":1})", {}},
        {"PUT config bad JSON",
         "PUT",
         "/api/config",
         "{\"version\":1,",
         400,
         json_type,
         error_body("invalid JSON: " + parse_message("{\"version\":1,")),
         {}},
        {"PUT config invalid",
         "PUT",
         "/api/config",
         R"({"version":1})",
         400,
         json_type,
         error_body("missing 'routes'"),
         {}},
        {"misspelt API path", "GET", "/api/stauts", "", 404, "text/plain", "not found", {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reply got = call(r.method, r.path, r.body);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.content_type, r.type);
        EXPECT_EQ(got.body, r.reply);
        if (r.command) {
            std::optional<CommandInfo> c = next_command(*r.command->to);
            ASSERT_TRUE(c.has_value());
            EXPECT_EQ(c->uuid, r.command->uuid);
            EXPECT_EQ(c->command, r.command->command);
            EXPECT_EQ(c->value, r.command->value);
        }
    }
    expect_silence(sender_peer);
    expect_silence(receiver_peer);
}

TEST_F(JsonApiTest, EmptyInventoryIsCompactAndSorted) {
    // 61999 ms after the start gives an uptime of 61, as whole seconds are cut, not rounded.
    now = kStartMs + 61999;
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        Reply got = call(method, "/api/status", "{{not json");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.content_type, "application/json");
        // Compared as text, which fixes the alphabetical member order and the lack of blanks.
        EXPECT_EQ(got.body, R"({"hub":{"config_path":")" + config_path() +
                                R"(","hostname":"hub-host","uptime_s":61,"uuid":")" + kHub +
                                R"("},"receivers":[],"senders":[]})");
    }
}

TEST_F(JsonApiTest, StatusDocumentForEachKindOfRecord) {
    const std::string aac = "b1b1b1b1-0000-4000-8000-000000000001";
    const std::string high = "b2b2b2b2-0000-4000-8000-000000000002";
    const std::string plain = "b3b3b3b3-0000-4000-8000-000000000003";
    const std::string portless = "b4b4b4b4-0000-4000-8000-000000000004";
    const std::string odd = "d0d0d0d0-0000-4000-8000-000000000000";
    add(kRoleSender, aac, "Mic", "10.0.0.5", 5000, 4464, kRegisterFlagAac);
    add(kRoleSender, high, "High", "10.0.0.6", 5000, 65000, kRegisterFlagAac);
    add(kRoleSender, plain, "", "10.0.0.7", 5000, 4464, 0, "plainhost");  // no name: shows its host name
    add(kRoleSender, portless, "Zero", "10.0.0.8", 5000, 0, kRegisterFlagAac);
    add(kRoleReceiver, kReceiver, "Desk", "10.0.0.9", 5001, 0);
    add(kRoleReceiver, kOtherReceiver, "Attic", "10.0.0.10", 5002, 0);
    add(2, odd, "Odd", "10.0.0.11", 5003, 7);
    registry.update_devices(aac, {{"Line In", 2, true}, {"USB", 1, false}}, 1);

    StatusInfo s;
    s.uuid = aac;
    s.role = kRoleSender;
    s.state = kStateConnecting;
    s.sample_rate = 48000;
    s.channels = 2;
    s.peak_l = 32767;
    s.peak_r = 0;
    s.packets_rx = 123456789012ull;
    s.packets_lost = 7;
    s.selected_device_index = 1;
    status(s, "10.0.0.5", 5000);
    StatusInfo r;
    r.uuid = kReceiver;
    r.role = kRoleReceiver;
    r.state = 4;
    r.current_peer_ip = "10.0.0.5";
    r.current_peer_port = 4464;
    r.muted = true;
    status(r, "10.0.0.9", 5001);

    std::string err;
    ASSERT_TRUE(config.apply_json({{"version", 1},
                                   {"routes",
                                    {{{"receiver_uuid", kReceiver},
                                      {"primary_sender_uuid", ""},
                                      {"fallback_sender_uuids", {high, kOtherSender}}}}}},
                                  &err))
        << err;
    now = kStartMs + 2500;
    registry.update_devices(kOtherReceiver, {}, -1);  // heard from just now

    Reply got = call("GET", "/api/status");
    ASSERT_EQ(got.status, 200);
    const json expected = json::parse(R"({
      "hub": {"config_path": ")" + config_path() +
                                      R"(", "hostname": "hub-host", "uptime_s": 2, "uuid": ")" + kHub + R"("},
      "senders": [
        {"channels": 0, "current_peer_ip": "", "current_peer_port": 0, "hostname": "plainhost", "input_devices": [],
         "ip": "10.0.0.7", "last_seen_ms_ago": 2500, "name": "plainhost", "packets_lost": 0, "packets_rx": 0,
         "peak_l": 0.0, "peak_r": 0.0, "port": 4464, "role": "sender", "sample_rate": 0,
         "selected_device_index": -1, "state": "idle", "uuid": ")" +
                                      plain + R"(", "uuid_collision": false,
         "uuid_collision_other_ip": ""},
        {"aac_url": "http://10.0.0.6:464/stream.aac", "channels": 0, "current_peer_ip": "", "current_peer_port": 0,
         "hostname": "host", "input_devices": [], "ip": "10.0.0.6", "last_seen_ms_ago": 2500, "name": "High",
         "packets_lost": 0, "packets_rx": 0, "peak_l": 0.0, "peak_r": 0.0, "port": 65000, "role": "sender",
         "sample_rate": 0, "selected_device_index": -1, "state": "idle", "uuid": ")" +
                                      high + R"(",
         "uuid_collision": false, "uuid_collision_other_ip": ""},
        {"aac_url": "http://10.0.0.5:5464/stream.aac", "channels": 2, "current_peer_ip": "", "current_peer_port": 0,
         "hostname": "host",
         "input_devices": [{"channels": 2, "is_default": true, "name": "Line In"},
                           {"channels": 1, "is_default": false, "name": "USB"}],
         "ip": "10.0.0.5", "last_seen_ms_ago": 2500, "name": "Mic", "packets_lost": 7, "packets_rx": 123456789012,
         "peak_l": 1.0, "peak_r": 0.0, "port": 4464, "role": "sender", "sample_rate": 48000,
         "selected_device_index": 1, "state": "connecting", "uuid": ")" +
                                      aac + R"(", "uuid_collision": false,
         "uuid_collision_other_ip": ""},
        {"channels": 0, "current_peer_ip": "", "current_peer_port": 0, "hostname": "host", "input_devices": [],
         "ip": "10.0.0.8", "last_seen_ms_ago": 2500, "name": "Zero", "packets_lost": 0, "packets_rx": 0,
         "peak_l": 0.0, "peak_r": 0.0, "port": 0, "role": "sender", "sample_rate": 0,
         "selected_device_index": -1, "state": "idle", "uuid": ")" +
                                      portless + R"(", "uuid_collision": false,
         "uuid_collision_other_ip": ""}
      ],
      "receivers": [
        {"assigned_fallbacks": [], "assigned_primary_uuid": "", "channels": 0, "current_peer_ip": "",
         "current_peer_port": 0, "hostname": "host", "ip": "10.0.0.10", "last_seen_ms_ago": 0, "muted": false,
         "name": "Attic", "output_devices": [], "packets_lost": 0, "packets_rx": 0, "peak_l": 0.0, "peak_r": 0.0,
         "port": 0, "role": "receiver", "sample_rate": 0, "selected_device_index": -1, "state": "idle",
         "uuid": ")" + kOtherReceiver +
                                      R"(", "uuid_collision": false, "uuid_collision_other_ip": ""},
        {"assigned_fallbacks": [")" + high +
                                      R"(", ")" + kOtherSender + R"("], "assigned_primary_uuid": "",
         "channels": 0, "current_peer_ip": "10.0.0.5", "current_peer_port": 4464, "hostname": "host",
         "ip": "10.0.0.9", "last_seen_ms_ago": 2500, "muted": true, "name": "Desk", "output_devices": [],
         "packets_lost": 0, "packets_rx": 0, "peak_l": 0.0, "peak_r": 0.0, "port": 0, "role": "receiver",
         "sample_rate": 0, "selected_device_index": -1, "state": "unknown", "uuid": ")" +
                                      kReceiver + R"(",
         "uuid_collision": false, "uuid_collision_other_ip": ""},
        {"channels": 0, "current_peer_ip": "", "current_peer_port": 0, "hostname": "host", "ip": "10.0.0.11",
         "last_seen_ms_ago": 2500, "name": "Odd", "packets_lost": 0, "packets_rx": 0, "peak_l": 0.0, "peak_r": 0.0,
         "port": 7, "role": "receiver", "sample_rate": 0, "state": "idle", "uuid": ")" +
                                      odd + R"(",
         "uuid_collision": false, "uuid_collision_other_ip": ""}
      ]
    })");
    EXPECT_EQ(json::parse(got.body), expected);
    // Levels always carry a fraction, and the text is the compact form.
    EXPECT_NE(got.body.find(R"("peak_l":1.0,"peak_r":0.0,)"), std::string::npos);
    EXPECT_EQ(got.body, expected.dump());
}

// The status document as the JSON library writes it, built from the
// registry's snapshot and each receiver's route.
json library_status(const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub) {
    const int64_t now_ms = registry.now_ms();
    json doc = {{"hub",
                 {{"config_path", hub.config_path},
                  {"hostname", hub.host_label},
                  {"uptime_s", (now_ms - hub.start_ms) / 1000},
                  {"uuid", hub.uuid}}},
                {"receivers", json::array()},
                {"senders", json::array()}};
    for (const Endpoint& e : registry.snapshot()) {
        const bool sender = e.status.role == kRoleSender, receiver = e.status.role == kRoleReceiver;
        json devices = json::array();
        for (const EndpointDevice& d : e.devices)
            devices.push_back({{"channels", d.channels}, {"is_default", d.is_default}, {"name", d.name}});
        json o = {{"channels", e.status.channels},
                  {"current_peer_ip", e.status.current_peer_ip},
                  {"current_peer_port", e.status.current_peer_port},
                  {"hostname", e.hostname},
                  {"ip", e.ip},
                  {"last_seen_ms_ago", now_ms - e.last_seen},
                  {"name", e.name.empty() ? e.hostname : e.name},
                  {"packets_lost", e.status.packets_lost},
                  {"packets_rx", e.status.packets_rx},
                  {"peak_l", e.status.peak_l},
                  {"peak_r", e.status.peak_r},
                  {"port", e.port},
                  {"role", sender ? "sender" : "receiver"},
                  {"sample_rate", e.status.sample_rate},
                  {"state", e.status.state == kStateStreaming ? "streaming" : "idle"},
                  {"uuid", e.uuid},
                  {"uuid_collision", e.uuid_collision},
                  {"uuid_collision_other_ip", e.uuid_collision_other_ip}};
        if (sender || receiver) o["selected_device_index"] = e.selected_device_index;
        if (sender) o["input_devices"] = devices;
        if (sender && e.aac_available)
            o["aac_url"] = "http://" + e.ip + ":" + std::to_string(e.port + 1000) + "/stream.aac";
        if (receiver) {
            std::optional<Route> route = config.find_route(e.uuid);
            o["assigned_fallbacks"] = route ? json(route->fallback_sender_uuids) : json::array();
            o["assigned_primary_uuid"] = route ? route->primary_sender_uuid : "";
            o["muted"] = e.status.muted;
            o["output_devices"] = devices;
        }
        doc[sender ? "senders" : "receivers"].push_back(std::move(o));
    }
    return doc;
}

// Requests one after another reuse what the last one built; each must still
// show exactly what the registry and the routes hold at that moment.
TEST_F(JsonApiTest, EachStatusShowsTheInventoryAsItIsNow) {
    const std::string third = "a3a3a3a3-3333-4333-8333-333333333333";
    add(kRoleSender, kSender, "Mic", "10.0.0.5", 5000, 4464, kRegisterFlagAac);
    add(kRoleSender, kOtherSender, "Line", "10.0.0.6", 5000);
    add(kRoleReceiver, kReceiver, "Desk", "10.0.0.9", 5001, 0);
    add(kRoleReceiver, kOtherReceiver, "Attic", "10.0.0.10", 5002, 0);
    registry.update_devices(kSender, {{"Line In", 2, true}, {"USB", 1, false}}, 1);
    registry.update_devices(kReceiver, {{"Speakers", 2, true}}, 0);
    const std::tuple<std::string, uint8_t, int> levels[] = {{kSender, kRoleSender, 16383},
                                                            {kReceiver, kRoleReceiver, 32767}};
    for (const auto& [uuid, role, level] : levels) {
        StatusInfo s;
        s.uuid = uuid;
        s.role = role;
        s.state = kStateStreaming;
        s.peak_l = static_cast<uint16_t>(level);
        s.packets_rx = 1000;
        status(s, role == kRoleSender ? "10.0.0.5" : "10.0.0.9", role == kRoleSender ? 5000 : 5001);
    }
    std::string err;
    const json both_routes = {
        {"version", 1},
        {"routes",
         {{{"receiver_uuid", kReceiver}, {"primary_sender_uuid", kSender}, {"fallback_sender_uuids", {kOtherSender}}},
          {{"receiver_uuid", kOtherReceiver}, {"primary_sender_uuid", kOtherSender}}}}};
    ASSERT_TRUE(config.apply_json(both_routes, &err)) << err;

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"first request", [] {}},
        {"the same again", [] {}},
        {"devices renamed, as many as before",
         [&] {
             registry.update_devices(kSender, {{"Mic In", 2, true}, {"USB 2", 1, false}}, -1);
         }},
        {"a receiver renamed past the other",
         [&] { add(kRoleReceiver, kOtherReceiver, "Zimmer", "10.0.0.10", 5002, 0); }},
        {"a route removed",
         [&] {
             json one = both_routes;
             one["routes"].erase(0);
             ASSERT_TRUE(config.apply_json(one, &err)) << err;
         }},
        {"devices emptied, time passes",
         [&] {
             registry.update_devices(kSender, {}, -1);
             now += 1500;
         }},
        {"a record expires and a new one takes its place",
         [&] {
             now += 60000;
             add(kRoleSender, third, "Aux", "10.0.0.7", 5000);
             add(kRoleReceiver, kOtherReceiver, "Zimmer", "10.0.0.10", 5002, 0);
             add(kRoleSender, kOtherSender, "Line", "10.0.0.6", 5000);
             EXPECT_EQ(registry.sweep_expired(), 2u);
             registry.update_devices(third, {{"Aux \xff", 2, true}}, 0);
         }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        Reply got = call("GET", "/api/status");
        ASSERT_EQ(got.status, 200);
        EXPECT_EQ(got.body,
                  library_status(registry, config, bindings.hub).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// Requests at the same time each build in storage of their own.
TEST_F(JsonApiTest, StatusRequestsSideBySideEachGetAWholeDocument) {
    constexpr int kSenders = 40, kReaders = 6, kRequestsEach = 30;
    std::vector<std::string> uuids;
    for (int i = 0; i < kSenders; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "a0000000-0000-4000-8000-%012d", i);
        uuids.push_back(uuid);
        add(kRoleSender, uuid, "Sender " + std::to_string(i), "10.0.0.5", 5000);
    }
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int n = 0; n < 1000000 && !done; ++n)
            registry.update_devices(uuids[n % kSenders], {{"Device " + std::to_string(n), 2, true}}, -1);
    });
    std::atomic<int> broken{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            for (int k = 0; k < kRequestsEach; ++k) {
                HttpResponse r = handle_status(registry, config, bindings.hub, HttpRequest{});
                json d = json::parse(r.body, nullptr, false);
                if (d.is_discarded() || d["senders"].size() != kSenders) ++broken;
            }
        });
    for (std::thread& t : readers) t.join();
    done = true;
    changer.join();
    EXPECT_EQ(broken.load(), 0);
}

// What a page of another site, or a name of its that resolves to the hub,
// would have the admin's browser send; and what the console's own page sends
// from another machine of the LAN.
TEST_F(JsonApiTest, RequestsFromOtherSitesAreTurnedAway) {
    add(kRoleSender, kSender, "Mic", sender_peer);
    add(kRoleReceiver, kReceiver, "Desk", receiver_peer);
    const std::string lan = "Host: 192.168.1.5:4466\r\n";
    const std::string json_type = "Content-Type: application/json\r\n";
    const std::string mute = R"({"receiver_uuid":")" + kReceiver + R"(","muted":true})";
    const std::string routes = R"({"version":1,"routes":[{"receiver_uuid":")" + kReceiver +
                               R"(","primary_sender_uuid":")" + kSender + R"("}]})";
    struct Row {
        const char* what;
        std::string method, path, headers, body;
        int status;
    };
    const Row rows[] = {
        {"a form on another site", "POST", "/api/mute",
         lan + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", mute, 403},
        {"a form whose origin the browser hid", "POST", "/api/mute", lan + "Content-Type: text/plain\r\n", mute, 415},
        {"a rebound name writing the routes", "PUT", "/api/config", "Host: attacker.example:4466\r\n" + json_type,
         routes, 403},
        {"a rebound name reading the status", "GET", "/api/status", "Host: attacker.example:4466\r\n", "", 403},
        {"a rebound name fetching the page", "GET", "/", "Host: attacker.example:4466\r\n", "", 403},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reply got = call_with(r.method, r.path, r.headers, r.body);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.content_type, "text/plain");
        EXPECT_EQ(got.body.rfind("refused: ", 0), 0u) << got.body;
    }
    expect_silence(receiver_peer);
    EXPECT_EQ(call("GET", "/api/config").body, R"({"routes":[],"version":1})");

    // The page served to another machine, and what it then sends.
    EXPECT_EQ(call_with("GET", "/", lan).status, 200);
    const std::string own = lan + "Origin: http://192.168.1.5:4466\r\n" + json_type;
    EXPECT_EQ(call_with("POST", "/api/mute", own, mute).status, 200);
    std::optional<CommandInfo> c = next_command(receiver_peer);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->uuid, kReceiver);
    EXPECT_EQ(call_with("PUT", "/api/config", own, routes).status, 200);
    EXPECT_TRUE(next_assignment(receiver_peer).has_value());
}

TEST_F(JsonApiTest, PutAppliesSavesAndTellsEveryReceiver) {
    UdpPeer other_receiver_peer;
    add(kRoleSender, kSender, "Mic", sender_peer);
    add(kRoleReceiver, kReceiver, "Desk", receiver_peer);
    add(kRoleReceiver, kOtherReceiver, "Attic", other_receiver_peer);

    // Has two members that are not kept, "extra" and "note", and lacks fallback_sender_uuids and
    // receiver_name. In the held form the first two are gone and the others are filled in as an
    // empty list and an empty string.
    const std::string body = R"({"version":1,"extra":true,"routes":[{"receiver_uuid":")" + kReceiver +
                             R"(","primary_sender_uuid":")" + kSender + R"(","note":"dropped"}]})";
    const std::string held = R"({"routes":[{"fallback_sender_uuids":[],"primary_sender_uuid":")" + kSender +
                             R"(","receiver_name":"","receiver_uuid":")" + kReceiver + R"("}],"version":1})";
    Reply put = call("PUT", "/api/config", body);
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, held);  // what is held now, not an echo
    EXPECT_EQ(call("GET", "/api/config").body, held);
    auto saved = test::read_file(config_path());
    ASSERT_TRUE(saved.has_value());
    // Parsed for the comparison, so the file may be laid out differently from the reply.
    EXPECT_EQ(json::parse(*saved), json::parse(held));

    std::optional<AssignmentInfo> routed = next_assignment(receiver_peer);
    ASSERT_TRUE(routed.has_value());
    EXPECT_EQ(routed->uuid, kReceiver);
    EXPECT_TRUE(routed->has_route);
    ASSERT_EQ(routed->entries.size(), 1u);
    EXPECT_EQ(routed->entries[0].ip, sender_peer.ip());
    // The port the sender announced at registration, not the UDP port the hub knows it by.
    EXPECT_EQ(routed->entries[0].port, 4464);
    std::optional<AssignmentInfo> unrouted = next_assignment(other_receiver_peer);
    ASSERT_TRUE(unrouted.has_value());  // told too, though it has no route
    EXPECT_FALSE(unrouted->has_route);
    EXPECT_TRUE(unrouted->entries.empty());
    // The sender is named in the route but is not told about it.
    expect_silence(sender_peer);

    // A document that fails validation changes nothing and tells nobody.
    Reply bad = call("PUT", "/api/config",
                     R"({"version":1,"routes":[{"receiver_uuid":")" + kReceiver + R"(","primary_sender_uuid":"X"}]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, error_body("'primary_sender_uuid' is not a valid UUID"));
    EXPECT_EQ(call("GET", "/api/config").body, held);
    // The assignment from the first request was read above, so any further datagram here would
    // come from the refused one.
    expect_silence(receiver_peer);
}

// A hub that has just started: in its warm-up a routes change tells every
// receiver whose route it changed, and, among the others, all but those whose
// first choice has not registered yet; afterwards it tells every receiver.
class JsonApiWarmupTest : public JsonApiTest {
protected:
    void SetUp() override {
        bindings.warmup_end = kStartMs + kHubWarmupMs;
        JsonApiTest::SetUp();
    }
};

TEST_F(JsonApiWarmupTest, PutTellsWhomItMovesAndLeavesAloneWhomTheWarmupHoldsBack) {
    const auto route = [](const std::string& rx, const std::string& name, const std::string& primary,
                          const std::vector<std::string>& fallbacks = {}) {
        return json{{"receiver_uuid", rx},
                    {"receiver_name", name},
                    {"primary_sender_uuid", primary},
                    {"fallback_sender_uuids", fallbacks}};
    };
    struct Row {
        const char* what;
        json before, after;  // null: no route
        std::string in_warmup, later;
    };
    const std::string one = "route: 4464";
    const std::vector<Row> rows = {
        {"unchanged, first choice not heard yet", route("", "", kOtherSender, {kSender}),
         route("", "", kOtherSender, {kSender}), "nothing", one},
        {"unchanged but for its name", route("", "Den", kOtherSender), route("", "Study", kOtherSender), "nothing",
         "route:"},
        {"a fallback added", route("", "", kOtherSender), route("", "", kOtherSender, {kSender}), one, one},
        {"unchanged, first choice heard", route("", "", kSender), route("", "", kSender), one, one},
        {"no route before or after", nullptr, nullptr, "no route:", "no route:"},
        {"a new route to a sender not heard yet", nullptr, route("", "", kOtherSender), "route:", "route:"},
        {"a route taken away", route("", "", kOtherSender), nullptr, "no route:", "no route:"},
    };
    std::vector<std::unique_ptr<UdpPeer>> peers;
    json before = json::array(), after = json::array();
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string uuid = "c0c0c0c0-0000-4000-8000-00000000010" + std::to_string(i);
        peers.push_back(std::make_unique<UdpPeer>());
        add(kRoleReceiver, uuid, "", *peers.back());
        for (auto [list, r] : {std::pair{&before, rows[i].before}, {&after, rows[i].after}}) {
            if (r.is_null()) continue;
            r["receiver_uuid"] = uuid;
            list->push_back(r);
        }
    }
    // The routes file's, as the hub read it at its start.
    ASSERT_TRUE(config.apply_json({{"version", 1}, {"routes", before}}, nullptr));
    const auto told = [&](size_t i, const std::string& expected) {
        const std::string uuid = "c0c0c0c0-0000-4000-8000-00000000010" + std::to_string(i);
        if (expected == "nothing") {
            auto d = peers[i]->receive(150);
            return d ? "a datagram of " + std::to_string(d->bytes.size()) + " bytes" : std::string("nothing");
        }
        std::optional<AssignmentInfo> a = next_assignment(*peers[i]);
        if (!a || a->uuid != uuid) return std::string("no ASSIGNMENT for it");
        std::string text = a->has_route ? "route:" : "no route:";
        for (const RouteEntryInfo& e : a->entries) text += " " + std::to_string(e.port);
        return text;
    };

    const std::string document = json{{"version", 1}, {"routes", after}}.dump();
    now = kStartMs + kHubWarmupMs - 1;
    add(kRoleSender, kSender, "Mic", sender_peer);  // kOtherSender has not registered again yet
    ASSERT_EQ(call("PUT", "/api/config", document).status, 200);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(told(i, rows[i].in_warmup), rows[i].in_warmup);
    }
    // Once the warm-up is over, the same change tells every receiver.
    now = kStartMs + kHubWarmupMs;
    add(kRoleSender, kSender, "Mic", sender_peer);  // still online
    ASSERT_EQ(call("PUT", "/api/config", document).status, 200);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(told(i, rows[i].later), rows[i].later);
    }
    expect_silence(sender_peer);
}

TEST_F(JsonApiTest, FailedSaveKeepsTheNewRoutesAndSendsNothing) {
    add(kRoleReceiver, kReceiver, "Desk", receiver_peer);
    // The temporary file cannot be created where a folder of its name stands.
    std::filesystem::create_directory(config_path() + ".tmp");
    const std::string doc = R"({"routes":[{"fallback_sender_uuids":[],"primary_sender_uuid":"","receiver_name":"",)"
                            R"("receiver_uuid":")" +
                            kReceiver + R"("}],"version":1})";
    Reply put = call("PUT", "/api/config", doc);
    EXPECT_EQ(put.status, 500);
    EXPECT_EQ(put.content_type, "application/json");
    EXPECT_EQ(put.body, error_body("failed to write config to disk"));
    EXPECT_EQ(call("GET", "/api/config").body, doc);
    EXPECT_FALSE(test::read_file(config_path()).has_value());
    expect_silence(receiver_peer);
}

TEST_F(JsonApiTest, NamesThatAreNotUtf8AreShownWithReplacement) {
    // The byte ff never occurs in UTF-8, and c3 starts a two-byte character that is cut off here.
    // Each comes out as U+FFFD, the bytes ef bf bd.
    add(kRoleReceiver, kReceiver, "Desk\xff", "10.0.0.9", 5001, 0, 0, "bad\xc3");
    registry.update_devices(kReceiver, {{"Spk\xfe", 2, true}}, 0);
    // The receiver's name is kept in its route, so the route comes first. In a route,
    // receiver_uuid alone is enough.
    config.apply_json({{"version", 1}, {"routes", {{{"receiver_uuid", kReceiver}}}}}, nullptr);
    config.update_receiver_name(kReceiver, "Desk\xff");

    Reply status = call("GET", "/api/status");
    ASSERT_EQ(status.status, 200);
    // The parser refuses invalid UTF-8, so getting past this line already shows that the reply is
    // well-formed.
    json doc = json::parse(status.body);
    const json& r = doc["receivers"][0];
    EXPECT_EQ(r["name"], "Desk\xef\xbf\xbd");
    EXPECT_EQ(r["hostname"], "bad\xef\xbf\xbd");
    EXPECT_EQ(r["output_devices"][0]["name"], "Spk\xef\xbf\xbd");

    Reply routes = call("GET", "/api/config");
    ASSERT_EQ(routes.status, 200);
    EXPECT_EQ(json::parse(routes.body)["routes"][0]["receiver_name"], "Desk\xef\xbf\xbd");

    // A body with such bytes is refused as JSON, and the refusal itself still
    // gets written out.
    Reply refused = call("POST", "/api/mute", "{\"receiver_uuid\":\"\xff\"}");
    EXPECT_EQ(refused.status, 400);
    // rfind with position 0 tests for a prefix: only the start is fixed, as the rest is the
    // library's own wording.
    EXPECT_EQ(json::parse(refused.body)["error"].get<std::string>().rfind("invalid JSON: ", 0), 0u);
}

}  // namespace
}  // namespace tw
