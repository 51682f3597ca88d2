#pragma once
// When receivers hear their route without asking: a sender of it coming
// online or falling silent, a routes change, the end of the warm-up.
//
// Warm-up: a hub that has just started knows only the endpoints that have
// registered since. Until every endpoint's periodic REGISTER has had time to
// arrive, a receiver whose route's first choice has not registered yet is
// left alone (it keeps what it plays): "no sender online" or a fallback may
// only mean that the first choice has not been heard yet. A routes change
// still reaches every receiver whose own route it changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/socket_handle.hpp"
#include "common/reporter/report_datagrams.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"

namespace tw {

// One REGISTER period of the endpoints, and a second more for their
// reporters' polling and the network.
inline constexpr int64_t kHubWarmupMs = ReportSchedule::kRegisterMs + 1000;

// The registry clock's reading at which the warm-up ends; none when there is
// no warm-up.
using WarmupEnd = std::optional<int64_t>;

bool in_warmup(const EndpointRegistry& registry, WarmupEnd end);

// In the warm-up, while the receiver's route names a first choice (its
// primary, else its first fallback) that has not registered yet.
bool held_back_in_warmup(const HubConfig& config, const EndpointRegistry& registry, WarmupEnd end,
                         const std::string& receiver_uuid);

// The receivers whose route names the sender, as primary or as a fallback, in
// route order.
std::vector<std::string> receivers_routed_to(const std::vector<Route>& routes, const std::string& sender_uuid);

// After a routes change that replaced `before`: an ASSIGNMENT to every
// registered receiver, except, in the warm-up, to one whose own senders did
// not change and that is held back.
void push_routes_change(const SocketHandle& socket, const HubConfig& config, const EndpointRegistry& registry,
                        WarmupEnd end, const std::vector<Route>& before);

}  // namespace tw
