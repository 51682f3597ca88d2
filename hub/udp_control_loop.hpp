#pragma once
// The hub's UDP thread: every datagram to the hub's port goes through here.
// REGISTER, STATUS and DEVICES feed the registry; a receiver's REGISTER is
// answered with its ASSIGNMENT, and a sender's first REGISTER sends one to
// every receiver whose route names it. Nothing else is answered.
//
// Warm-up: a hub that has just started knows only the endpoints that have
// registered since. Until every endpoint's periodic REGISTER has had time to
// arrive, an ASSIGNMENT whose route's first choice is not online is not sent
// from here (the receiver keeps what it plays); the receiver's one-shot
// start-up query (a REGISTER with port 0) is answered all the same. When the
// warm-up ends, every registered receiver is sent its ASSIGNMENT once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "common/reporter/report_datagrams.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"

namespace tw {

// One REGISTER period of the endpoints, and a second more for their
// reporters' polling and the network.
inline constexpr int64_t kHubWarmupMs = ReportSchedule::kRegisterMs + 1000;

struct UdpLoopContext {
    SocketHandle* udp_socket = nullptr;  // bound, with a receive time-out set
    EndpointRegistry* registry = nullptr;
    HubConfig* config = nullptr;
    // The registry clock's reading at which the warm-up ends; none when there
    // is no warm-up or it is over.
    std::optional<int64_t> warmup_end_ms;
};

inline constexpr size_t kHubReceiveBuffer = 2048;

// One received datagram of `len` bytes from `from`. Anything malformed or of a
// type the hub does not take is dropped silently.
void handle_hub_datagram(const UdpLoopContext& context, const uint8_t* data, size_t len, const net::Ipv4Address& from);

// Once the warm-up's end has come: every registered receiver is sent its
// ASSIGNMENT and the warm-up is cleared. Before it, and afterwards, nothing.
void end_warmup_when_due(UdpLoopContext& context);

// Thread body: receives until `running` is cleared (checked after every
// datagram and every receive time-out, as is the warm-up's end). Owns the
// context.
void udp_receive_loop(std::unique_ptr<UdpLoopContext> context, const std::atomic<bool>& running);

}  // namespace tw
