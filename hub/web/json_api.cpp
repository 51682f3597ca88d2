#include "hub/web/json_api.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagrams.hpp"
#include "hub/hub_datagrams.hpp"
#include "hub/json_text.hpp"
#include "hub/web/http_message.hpp"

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

HttpResponse method_not_allowed() { return text_response(405, "method not allowed"); }

// The parsed body, or the 400 reply that a body which is not JSON gets.
std::optional<json> parse_body(const HttpRequest& request, HttpResponse& refusal) {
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

json device_list(const std::vector<EndpointDevice>& devices) {
    json list = json::array();
    for (const EndpointDevice& d : devices)
        list.push_back({{"channels", d.channels}, {"is_default", d.is_default}, {"name", d.name}});
    return list;
}

json endpoint_object(const Endpoint& e, int64_t now_ms, const HubConfig& config) {
    json o = {
        {"channels", e.channels},
        {"current_peer_ip", e.current_peer_ip},
        {"current_peer_port", e.current_peer_port},
        {"hostname", e.hostname},
        {"ip", e.ip},
        {"last_seen_ms_ago", now_ms - e.last_seen},
        {"name", e.name.empty() ? e.hostname : e.name},
        {"packets_lost", e.packets_lost},
        {"packets_rx", e.packets_rx},
        {"peak_l", static_cast<double>(e.peak_l)},
        {"peak_r", static_cast<double>(e.peak_r)},
        {"port", e.port},
        {"role", e.role == kRoleSender ? "sender" : "receiver"},
        {"sample_rate", e.sample_rate},
        {"state", state_name(e.state)},
        {"uuid", e.uuid},
        {"uuid_collision", e.uuid_collision},
        {"uuid_collision_other_ip", e.uuid_collision_other_ip},
    };
    if (e.role == kRoleReceiver) {
        std::optional<Route> route = config.find_route(e.uuid);
        o["assigned_primary_uuid"] = route ? route->primary_sender_uuid : std::string();
        o["assigned_fallbacks"] = route ? json(route->fallback_sender_uuids) : json::array();
        o["muted"] = e.muted;
        o["output_devices"] = device_list(e.devices);
        o["selected_device_index"] = e.selected_device_index;
    } else if (e.role == kRoleSender) {
        if (e.aac_available && e.port != 0 && !e.ip.empty()) {
            // The sender's AAC server listens 1000 above its stream port.
            unsigned aac_port = (static_cast<unsigned>(e.port) + 1000u) % 65536u;
            o["aac_url"] = "http://" + e.ip + ":" + std::to_string(aac_port) + "/stream.aac";
        }
        o["input_devices"] = device_list(e.devices);
        o["selected_device_index"] = e.selected_device_index;
    }
    return o;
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
    json senders = json::array();
    json receivers = json::array();
    for (const Endpoint& e : endpoints)
        (e.role == kRoleSender ? senders : receivers).push_back(endpoint_object(e, now_ms, config));
    json document = {
        {"hub",
         {{"config_path", hub.config_path},
          {"hostname", hub.host_label},
          {"uptime_s", (now_ms - hub.start_ms) / 1000},
          {"uuid", hub.uuid}}},
        {"receivers", std::move(receivers)},
        {"senders", std::move(senders)},
    };
    return json_reply(200, document);
}

HttpResponse handle_config(HubConfig& config, const SocketHandle& udp_socket, const EndpointRegistry& registry,
                           const HttpRequest& request) {
    if (request.method == "GET") return json_reply(200, config.to_json());
    if (request.method != "PUT") return method_not_allowed();
    HttpResponse refusal;
    std::optional<json> document = parse_body(request, refusal);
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
    if (request.method != "POST") return method_not_allowed();
    HttpResponse refusal;
    std::optional<json> document = parse_body(request, refusal);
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
    if (request.method != "POST") return method_not_allowed();
    HttpResponse refusal;
    std::optional<json> document = parse_body(request, refusal);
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
