#pragma once
// The hub's JSON API: read the inventory and the routes, replace the routes,
// relay device selection and mute. The handlers keep nothing between calls;
// every object they are given must outlive the HTTP server.
#include <cstdint>
#include <string>

#include "common/platform/socket_handle.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/route_pushes.hpp"
#include "hub/web/http_types.hpp"
#include "hub/web/status_document.hpp"

namespace tw {

// Any method, any body.
HttpResponse handle_health(const std::string& hub_uuid, const HttpRequest& request);
HttpResponse handle_status(const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub,
                           const HttpRequest& request);
// GET shows the routes; PUT replaces, saves and pushes them to every
// receiver, but in the hub's warm-up (ending at `warmup_end`) not to one
// whose route it left as it was and that the warm-up holds back.
HttpResponse handle_config(HubConfig& config, const SocketHandle& udp_socket, const EndpointRegistry& registry,
                           WarmupEnd warmup_end, const HttpRequest& request);
// POST only.
HttpResponse handle_select_device(const SocketHandle& udp_socket, const EndpointRegistry& registry,
                                  const HttpRequest& request);
HttpResponse handle_mute(const SocketHandle& udp_socket, const EndpointRegistry& registry, const HttpRequest& request);

}  // namespace tw
