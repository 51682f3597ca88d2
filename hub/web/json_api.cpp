#include "hub/web/json_api.hpp"

#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagrams.hpp"
#include "hub/hub_datagrams.hpp"
#include "hub/json_text.hpp"
#include "hub/web/http_message.hpp"
#include "hub/web/json_writer.hpp"

namespace tw {
namespace {

using nlohmann::json;

constexpr int64_t kMaxDeviceIndex = 65535;

// Names arrive from the network as any bytes: a bad UTF-8 sequence is written
// as U+FFFD instead of failing the whole document.
HttpResponse json_reply(int status, const json& document) {
    HttpResponse r;
    r.status = status;
    r.body = json_text(document);
    return r;
}

HttpResponse json_error(int status, const std::string& message) { return json_reply(status, {{"error", message}}); }

// The parsed body of a request made with `method`; otherwise the refusal:
// 405 for any other method (checked before the body is looked at), 400 for
// a body that is not JSON.
std::optional<json> accept_body(const HttpRequest& request, const char* method, HttpResponse& refusal) {
    if (request.method != method) {
        refusal = text_response(405, "method not allowed");
        return std::nullopt;
    }
    try {
        return json::parse(request.body, nullptr, true, false);
    } catch (const std::exception& e) {
        refusal = json_error(400, std::string("invalid JSON: ") + e.what());
        return std::nullopt;
    }
}

const char* state_name(uint8_t state) {
    switch (state) {
        case 0: return "idle";
        case 1: return "connecting";
        case 2: return "streaming";
        case 3: return "error";
        default: return "unknown";
    }
}

void write_devices(JsonWriter& w, const std::vector<EndpointDevice>& devices) {
    w.begin_array();
    for (const EndpointDevice& d : devices)
        w.begin_object()
            .key("channels").unsigned_integer(d.channels)
            .key("is_default").boolean(d.is_default)
            .key("name").string(d.name)
            .end_object();
    w.end_array();
}

// Receivers' routes by UUID; the first route of a UUID counts, as in
// HubConfig::find_route.
using RouteIndex = std::unordered_map<std::string_view, const Route*>;

// One endpoint object, members in byte order with the role's own ones in
// their places.
void write_endpoint(JsonWriter& w, const Endpoint& e, int64_t now_ms, const RouteIndex& routes) {
    const bool sender = e.role == kRoleSender;
    const bool receiver = e.role == kRoleReceiver;
    w.begin_object();
    if (receiver) {
        auto found = routes.find(e.uuid);
        const Route* route = found == routes.end() ? nullptr : found->second;
        w.key("assigned_fallbacks").begin_array();
        if (route)
            for (const std::string& f : route->fallback_sender_uuids) w.string(f);
        w.end_array();
        w.key("assigned_primary_uuid").string(route ? route->primary_sender_uuid : std::string());
    }
    if (sender && e.aac_available && e.port != 0 && !e.ip.empty()) {
        // The sender's AAC server listens 1000 above its stream port.
        unsigned aac_port = (static_cast<unsigned>(e.port) + 1000u) % 65536u;
        w.key("aac_url").string("http://" + e.ip + ":" + std::to_string(aac_port) + "/stream.aac");
    }
    w.key("channels").unsigned_integer(e.channels);
    w.key("current_peer_ip").string(e.current_peer_ip);
    w.key("current_peer_port").unsigned_integer(e.current_peer_port);
    w.key("hostname").string(e.hostname);
    if (sender) write_devices(w.key("input_devices"), e.devices);
    w.key("ip").string(e.ip);
    w.key("last_seen_ms_ago").integer(now_ms - e.last_seen);
    if (receiver) w.key("muted").boolean(e.muted);
    w.key("name").string(e.name.empty() ? e.hostname : e.name);
    if (receiver) write_devices(w.key("output_devices"), e.devices);
    w.key("packets_lost").unsigned_integer(e.packets_lost);
    w.key("packets_rx").unsigned_integer(e.packets_rx);
    w.key("peak_l").number(e.peak_l);
    w.key("peak_r").number(e.peak_r);
    w.key("port").unsigned_integer(e.port);
    w.key("role").string(sender ? "sender" : "receiver");
    w.key("sample_rate").unsigned_integer(e.sample_rate);
    if (sender || receiver) w.key("selected_device_index").integer(e.selected_device_index);
    w.key("state").string(state_name(e.state));
    w.key("uuid").string(e.uuid);
    w.key("uuid_collision").boolean(e.uuid_collision);
    w.key("uuid_collision_other_ip").string(e.uuid_collision_other_ip);
    w.end_object();
}

}  // namespace

HttpResponse handle_health(const std::string& hub_uuid, const HttpRequest&) {
    return json_reply(200, {{"ok", true}, {"phase", "D"}, {"uuid", hub_uuid}});
}

HttpResponse handle_status(const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub,
                           const HttpRequest&) {
    std::vector<Endpoint> endpoints = registry.snapshot();
    // Read after the snapshot, so no record is younger than `now`.
    const int64_t now_ms = registry.now_ms();
    // One hold of the routes' lock for all receivers: with many receivers and
    // several consoles, one look-up per receiver made the lock the bottleneck.
    const std::vector<Route> all_routes = config.all_routes();
    RouteIndex routes;
    routes.reserve(all_routes.size());
    for (const Route& route : all_routes) routes.emplace(route.receiver_uuid, &route);
    HttpResponse r;
    r.body.reserve(1024 + 1024 * endpoints.size());
    JsonWriter w(r.body);
    w.begin_object();
    w.key("hub")
        .begin_object()
        .key("config_path").string(hub.config_path)
        .key("hostname").string(hub.host_label)
        .key("uptime_s").integer((now_ms - hub.start_ms) / 1000)
        .key("uuid").string(hub.uuid)
        .end_object();
    // Byte order puts "receivers" before "senders".
    w.key("receivers").begin_array();
    for (const Endpoint& e : endpoints)
        if (e.role != kRoleSender) write_endpoint(w, e, now_ms, routes);
    w.end_array();
    w.key("senders").begin_array();
    for (const Endpoint& e : endpoints)
        if (e.role == kRoleSender) write_endpoint(w, e, now_ms, routes);
    w.end_array();
    w.end_object();
    return r;
}

HttpResponse handle_config(HubConfig& config, const SocketHandle& udp_socket, const EndpointRegistry& registry,
                           const HttpRequest& request) {
    if (request.method == "GET") return json_reply(200, config.to_json());
    HttpResponse refusal;
    std::optional<json> document = accept_body(request, "PUT", refusal);
    if (!document) return refusal;
    std::string err;
    if (!config.apply_json(*document, &err)) return json_error(400, err);
    // The new routes are in force from here on, even when the file cannot be
    // written; receivers then learn them at their next REGISTER.
    if (!config.save()) return json_error(500, "failed to write config to disk");
    push_assignments(udp_socket, config, registry);
    return json_reply(200, config.to_json());
}

HttpResponse handle_select_device(const SocketHandle& udp_socket, const EndpointRegistry& registry,
                                  const HttpRequest& request) {
    HttpResponse refusal;
    std::optional<json> document = accept_body(request, "POST", refusal);
    if (!document) return refusal;
    const json& d = *document;
    const auto shape_error = [] { return json_error(400, "expected { receiver_uuid|sender_uuid, index }"); };
    // find() gives end() on anything but an object.
    auto index = d.find("index");
    auto sender = d.find("sender_uuid");
    auto receiver = d.find("receiver_uuid");
    if (index == d.end() || !index->is_number_integer()) return shape_error();
    if (sender == d.end() && receiver == d.end()) return shape_error();
    if ((sender != d.end() && !sender->is_string()) || (receiver != d.end() && !receiver->is_string()))
        return shape_error();
    // The whole 64-bit value decides: 4294967296 is out of range, not 0.
    bool in_range = index->is_number_unsigned() ? index->get<uint64_t>() <= kMaxDeviceIndex
                                                : index->get<int64_t>() >= 0 && index->get<int64_t>() <= kMaxDeviceIndex;
    if (!in_range) return json_error(400, "index out of range");
    const std::string& uuid = (sender != d.end() ? sender : receiver)->get_ref<const std::string&>();
    if (!send_select_device(udp_socket, registry, uuid, static_cast<uint16_t>(index->get<int64_t>())))
        return json_error(404, "endpoint not in inventory or unreachable");
    return json_reply(200, {{"ok", true}});
}

HttpResponse handle_mute(const SocketHandle& udp_socket, const EndpointRegistry& registry,
                         const HttpRequest& request) {
    HttpResponse refusal;
    std::optional<json> document = accept_body(request, "POST", refusal);
    if (!document) return refusal;
    const json& d = *document;
    auto receiver = d.find("receiver_uuid");
    auto muted = d.find("muted");
    if (receiver == d.end() || !receiver->is_string() || muted == d.end() || !muted->is_boolean())
        return json_error(400, "expected { receiver_uuid, muted }");
    if (!send_mute(udp_socket, registry, receiver->get_ref<const std::string&>(), muted->get<bool>()))
        return json_error(404, "receiver not in inventory or unreachable");
    return json_reply(200, {{"ok", true}});
}

}  // namespace tw
