#include "hub/udp_control_loop.hpp"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "hub/hub_datagrams.hpp"

namespace tw {

namespace {

// A broken socket fails every call at once; the pause keeps that from filling
// a core until the stop request comes, and is short beside the receive time-out.
constexpr auto kReceiveErrorPause = std::chrono::milliseconds(50);

// In the warm-up, only what the warm-up does not hold back.
void assign(const UdpLoopContext& c, const std::string& receiver_uuid) {
    if (!held_back_in_warmup(*c.config, *c.registry, c.warmup_end_ms, receiver_uuid))
        send_assignment(*c.udp_socket, *c.config, *c.registry, receiver_uuid);
}

// As a routes change does, so that a receiver that went idle or fell back
// gets this sender without waiting for its own next REGISTER.
void tell_receivers_routed_to(const UdpLoopContext& c, const std::string& sender_uuid) {
    std::vector<Route> routes;
    c.config->copy_routes(routes);
    for (const std::string& receiver : receivers_routed_to(routes, sender_uuid)) assign(c, receiver);
}

void on_register(const UdpLoopContext& c, const uint8_t* payload, size_t payload_len, const std::string& ip,
                 uint16_t port) {
    RegisterInfo info;
    if (!parse_register(payload, payload_len, info)) return;
    bool came_online = false;
    // Nothing comes back for a new UUID that a full registry turned away.
    std::optional<Endpoint> e = c.registry->register_endpoint(info, ip, port, &came_online);
    if (!e) return;
    if (came_online) tell_receivers_routed_to(c, e->uuid);
    if (e->status.role != kRoleReceiver) return;
    c.config->update_receiver_name(e->uuid, e->name);
    // The start-up query waits for an answer to choose its first sender.
    if (info.port == 0)
        send_assignment(*c.udp_socket, *c.config, *c.registry, e->uuid);
    else
        assign(c, e->uuid);
}

void on_status(const UdpLoopContext& c, const uint8_t* payload, size_t payload_len, const std::string& ip,
               uint16_t port) {
    StatusInfo info;
    if (!parse_status(payload, payload_len, info)) return;
    if (c.registry->update_status(info, ip, port)) tell_receivers_routed_to(c, info.uuid);
}

void on_devices(const UdpLoopContext& c, const uint8_t* payload, size_t payload_len) {
    DevicesInfo info;
    if (!parse_devices(payload, payload_len, info)) return;
    std::vector<EndpointDevice> list;
    list.reserve(info.devices.size());
    for (DeviceEntryInfo& d : info.devices) list.push_back({std::move(d.name), d.channels, d.is_default});
    int32_t selected = info.selected == kNoIndex8 ? -1 : info.selected;
    if (c.registry->update_devices(info.uuid, std::move(list), selected)) tell_receivers_routed_to(c, info.uuid);
}

}  // namespace

void end_warmup_when_due(UdpLoopContext& c) {
    if (!c.warmup_end_ms || in_warmup(*c.registry, c.warmup_end_ms)) return;
    c.warmup_end_ms.reset();
    // Whoever was left alone hears its route now, a first choice that never
    // came back included.
    push_assignments(*c.udp_socket, *c.config, *c.registry);
}

void look_for_silent_senders(const UdpLoopContext& c, std::optional<int64_t>& last_look_ms) {
    const int64_t now = c.registry->now_ms();
    if (last_look_ms && now - *last_look_ms < kSilenceLookMs) return;
    const std::optional<int64_t> previous = std::exchange(last_look_ms, now);
    if (!previous) return;

    std::vector<Route> routes;
    c.config->copy_routes(routes);
    std::set<std::string> named;
    for (const Route& r : routes)
        for (std::string& uuid : senders_in_order(r)) named.insert(std::move(uuid));
    std::set<std::string> told;
    for (const std::string& uuid : named) {
        Endpoint e;
        if (!c.registry->get(uuid, &e) || !listable_sender(e) ||
            !EndpointRegistry::went_offline_between(e.last_seen, *previous, now))
            continue;
        for (std::string& receiver : receivers_routed_to(routes, uuid)) told.insert(std::move(receiver));
    }
    for (const std::string& receiver : told) assign(c, receiver);
}

void handle_hub_datagram(const UdpLoopContext& c, const uint8_t* data, size_t len, const net::Ipv4Address& from) {
    HeaderFields h;
    if (!read_envelope(data, len, h)) return;
    const uint8_t* payload = data + kHeaderSize;
    // Only payload_len bytes are the payload, whatever else arrived behind them.
    const size_t payload_len = h.payload_len;
    const std::string ip = net::ipv4_to_string(from.ip_be);
    const uint16_t port = net::net_to_host16(from.port_be);
    switch (h.type) {
        case kPacketRegister:
            on_register(c, payload, payload_len, ip, port);
            break;
        case kPacketStatus:
            on_status(c, payload, payload_len, ip, port);
            break;
        case kPacketDevices:
            on_devices(c, payload, payload_len);
            break;
        default:
            break;
    }
}

void udp_receive_loop(std::unique_ptr<UdpLoopContext> context, const std::atomic<bool>& running) {
    uint8_t buf[kHubReceiveBuffer];
    std::optional<int64_t> last_look_ms;
    while (running.load()) {
        // Time-outs, interrupted calls, errors and over-long datagrams all
        // count as nothing received.
        net::RecvResult r = net::recv_datagram(context->udp_socket->sock, buf, sizeof buf);
        if (r.status == net::RecvStatus::ok) {
            handle_hub_datagram(*context, buf, r.size, r.from);
        } else if (r.status == net::RecvStatus::error && !net::recv_error_is_transient(r.error)) {
            std::this_thread::sleep_for(kReceiveErrorPause);
        }
        end_warmup_when_due(*context);
        look_for_silent_senders(*context, last_look_ms);
    }
}

}  // namespace tw
