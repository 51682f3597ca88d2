#pragma once
// The hub's UDP thread: every datagram to the hub's port goes through here.
// REGISTER, STATUS and DEVICES feed the registry; a receiver's REGISTER is
// answered with its ASSIGNMENT, and a sender's first REGISTER sends one to
// every receiver whose route names it. Nothing else is answered.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"

namespace tw {

struct UdpLoopContext {
    SocketHandle* udp_socket = nullptr;  // bound, with a receive time-out set
    EndpointRegistry* registry = nullptr;
    HubConfig* config = nullptr;
};

inline constexpr size_t kHubReceiveBuffer = 2048;

// One received datagram of `len` bytes from `from`. Anything malformed or of a
// type the hub does not take is dropped silently.
void handle_hub_datagram(const UdpLoopContext& context, const uint8_t* data, size_t len, const net::Ipv4Address& from);

// Thread body: receives until `running` is cleared (checked after every
// datagram and every receive time-out). Owns the context.
void udp_receive_loop(std::unique_ptr<UdpLoopContext> context, const std::atomic<bool>& running);

}  // namespace tw
