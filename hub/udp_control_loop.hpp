#pragma once
// The hub's UDP thread: every datagram to the hub's port goes through here.
// REGISTER, STATUS and DEVICES feed the registry; a receiver's REGISTER is
// answered with its ASSIGNMENT. A sender that comes online (first heard, or
// heard again after it counted offline) and one that falls silent each send
// an ASSIGNMENT to every receiver whose route names them. Nothing else is
// answered.
//
// In the warm-up after the hub's start (hub/route_pushes.hpp) none of these
// goes to a receiver whose route's first choice has not registered yet; the
// receiver's one-shot start-up query (a REGISTER with port 0) is answered all
// the same. When the warm-up ends, every registered receiver is sent its
// ASSIGNMENT once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/route_pushes.hpp"

namespace tw {

// Between two looks for senders that fell silent: small beside the offline
// limit, and no look at every datagram.
inline constexpr int64_t kSilenceLookMs = 200;

struct UdpLoopContext {
    SocketHandle* udp_socket = nullptr;  // bound, with a receive time-out set
    EndpointRegistry* registry = nullptr;
    HubConfig* config = nullptr;
    // Cleared once the warm-up is over and its end has been pushed.
    WarmupEnd warmup_end_ms;
};

inline constexpr size_t kHubReceiveBuffer = 2048;

// One received datagram of `len` bytes from `from`. Anything malformed or of a
// type the hub does not take is dropped silently.
void handle_hub_datagram(const UdpLoopContext& context, const uint8_t* data, size_t len, const net::Ipv4Address& from);

// Once the warm-up's end has come: every registered receiver is sent its
// ASSIGNMENT and the warm-up is cleared. Before it, and afterwards, nothing.
void end_warmup_when_due(UdpLoopContext& context);

// At most every kSilenceLookMs (the receive time-out paces it when nothing
// comes): each receiver routed to a sender that went offline
// since the last look is sent its ASSIGNMENT, once however many of its
// senders did. `last_look_ms` holds the registry clock's reading at the last
// look; the first call only sets it.
void look_for_silent_senders(const UdpLoopContext& context, std::optional<int64_t>& last_look_ms);

// Thread body: receives until `running` is cleared (checked after every
// datagram and every receive time-out, as are the warm-up's end and the look
// for silent senders). Owns the context.
void udp_receive_loop(std::unique_ptr<UdpLoopContext> context, const std::atomic<bool>& running);

}  // namespace tw
