#pragma once
// What the hub sends: a receiver's ASSIGNMENT (its route's online senders,
// primary first) and COMMANDs (device selection, mute). Both go from the hub's
// one UDP socket to the address the endpoint last reported from. Sending from
// several threads on that socket needs no lock.
#include <cstdint>
#include <string>

#include "common/platform/socket_handle.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"

namespace tw {

// Registered as such a sender, however long ago it was last heard from.
bool sender_registered(const EndpointRegistry& registry, const std::string& sender_uuid);
// Nothing is sent unless the receiver is registered as a receiver with a
// reachable address. Lists at most 4 online senders of its route, in order.
void send_assignment(const SocketHandle& socket, const HubConfig& config, const EndpointRegistry& registry,
                     const std::string& receiver_uuid);
// One ASSIGNMENT to every registered receiver.
void push_assignments(const SocketHandle& socket, const HubConfig& config, const EndpointRegistry& registry);
// False when the endpoint is unknown, unreachable, or the datagram could not be sent.
bool send_command(const SocketHandle& socket, const EndpointRegistry& registry, const std::string& uuid,
                  uint8_t command, uint16_t value);
bool send_select_device(const SocketHandle& socket, const EndpointRegistry& registry, const std::string& uuid,
                        uint16_t index);
bool send_mute(const SocketHandle& socket, const EndpointRegistry& registry, const std::string& uuid, bool muted);

}  // namespace tw
