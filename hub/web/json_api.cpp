#include "hub/web/json_api.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/protocol/datagrams.hpp"
#include "hub/hub_datagrams.hpp"
#include "hub/json_text.hpp"
#include "hub/route_pushes.hpp"
#include "hub/web/http_message.hpp"
#include "hub/web/status_document.hpp"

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

}  // namespace

HttpResponse handle_health(const std::string& hub_uuid, const HttpRequest&) {
    return json_reply(200, {{"ok", true}, {"phase", "D"}, {"uuid", hub_uuid}});
}

HttpResponse handle_status(const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub,
                           const HttpRequest&) {
    HttpResponse r;
    r.body = status_document(registry, config, hub);
    return r;
}

HttpResponse handle_config(HubConfig& config, const SocketHandle& udp_socket, const EndpointRegistry& registry,
                           WarmupEnd warmup_end, const HttpRequest& request) {
    if (request.method == "GET") return json_reply(200, config.to_json());
    HttpResponse refusal;
    std::optional<json> document = accept_body(request, "PUT", refusal);
    if (!document) return refusal;
    std::string err;
    std::vector<Route> before;
    if (!config.apply_json(*document, &err, &before)) return json_error(400, err);
    // The new routes are in force from here on, even when the file cannot be
    // written; receivers then learn them at their next REGISTER.
    if (!config.save()) return json_error(500, "failed to write config to disk");
    push_routes_change(udp_socket, config, registry, warmup_end, before);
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
    bool in_range = index->is_number_unsigned()
                        ? index->get<uint64_t>() <= kMaxDeviceIndex
                        : index->get<int64_t>() >= 0 && index->get<int64_t>() <= kMaxDeviceIndex;
    if (!in_range) return json_error(400, "index out of range");
    const std::string& uuid = (sender != d.end() ? sender : receiver)->get_ref<const std::string&>();
    if (!send_select_device(udp_socket, registry, uuid, static_cast<uint16_t>(index->get<int64_t>())))
        return json_error(404, "endpoint not in inventory or unreachable");
    return json_reply(200, {{"ok", true}});
}

HttpResponse handle_mute(const SocketHandle& udp_socket, const EndpointRegistry& registry, const HttpRequest& request) {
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
