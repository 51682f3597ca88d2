#include "hub/hub_datagrams.hpp"

#include <optional>

#include "common/protocol/datagrams.hpp"

namespace tw {

namespace {

// The endpoint's reporter address, when it has one the hub can send to.
std::optional<net::Ipv4Address> reachable(const Endpoint& e) {
    uint32_t ip_be = 0;
    if (e.ip.empty() || e.udp_port == 0 || !net::parse_ipv4(e.ip, ip_be)) return std::nullopt;
    return net::make_address(ip_be, e.udp_port);
}

std::optional<Endpoint> registered_sender(const EndpointRegistry& registry, const std::string& uuid) {
    Endpoint sender;
    if (registry.get(uuid, &sender) && listable_sender(sender)) return sender;
    return std::nullopt;
}

// A record lives on for a minute after its last report; a receiver must not
// wait that long for its fallback.
std::optional<Endpoint> online_sender(const EndpointRegistry& registry, const std::string& uuid) {
    std::optional<Endpoint> sender = registered_sender(registry, uuid);
    if (sender && registry.counts_online(*sender)) return sender;
    return std::nullopt;
}

}  // namespace

bool sender_registered(const EndpointRegistry& registry, const std::string& sender_uuid) {
    return registered_sender(registry, sender_uuid).has_value();
}

void send_assignment(const SocketHandle& socket, const HubConfig& config, const EndpointRegistry& registry,
                     const std::string& receiver_uuid) {
    Endpoint receiver;
    if (!registry.get(receiver_uuid, &receiver) || receiver.status.role != kRoleReceiver) return;
    std::optional<net::Ipv4Address> to = reachable(receiver);
    if (!to) return;

    // Each look-up below takes one lock at a time; the route is our own copy.
    std::optional<Route> route = config.find_route(receiver_uuid);
    AssignmentInfo info;
    info.uuid = receiver_uuid;
    info.has_route = route.has_value();
    if (route) {
        for (const std::string& uuid : senders_in_order(*route)) {
            if (info.entries.size() == kMaxRouteEntries) break;
            if (std::optional<Endpoint> sender = online_sender(registry, uuid))
                info.entries.push_back({sender->ip, sender->port});
        }
    }
    std::vector<uint8_t> datagram = build_assignment(info);
    // A lost ASSIGNMENT is made up for by the receiver's next REGISTER.
    net::send_datagram(socket.sock, datagram.data(), datagram.size(), *to);
}

void push_assignments(const SocketHandle& socket, const HubConfig& config, const EndpointRegistry& registry) {
    for (const Endpoint& e : registry.snapshot())
        if (e.status.role == kRoleReceiver) send_assignment(socket, config, registry, e.uuid);
}

bool send_command(const SocketHandle& socket, const EndpointRegistry& registry, const std::string& uuid,
                  uint8_t command, uint16_t value) {
    Endpoint e;
    if (!registry.get(uuid, &e) || (e.status.role != kRoleSender && e.status.role != kRoleReceiver)) return false;
    std::optional<net::Ipv4Address> to = reachable(e);
    if (!to) return false;
    auto datagram = build_command({uuid, command, value});
    return net::send_datagram(socket.sock, datagram.data(), datagram.size(), *to);
}

bool send_select_device(const SocketHandle& socket, const EndpointRegistry& registry, const std::string& uuid,
                        uint16_t index) {
    return send_command(socket, registry, uuid, kCommandSelectDevice, index);
}

bool send_mute(const SocketHandle& socket, const EndpointRegistry& registry, const std::string& uuid, bool muted) {
    return send_command(socket, registry, uuid, kCommandMute, muted ? 1 : 0);
}

}  // namespace tw
