#pragma once
// The hub's whole HTTP route table: the page, the web directory's files and
// the JSON API, each handler bound to the hub's long-lived objects.
#include <string>

#include "common/platform/socket_handle.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/route_pushes.hpp"
#include "hub/web/http_server.hpp"
#include "hub/web/json_api.hpp"

namespace tw {

// Everything here must outlive the server: handlers keep references to it.
struct WebConsoleBindings {
    std::string web_dir;  // ends with a separator
    HubFacts hub;
    EndpointRegistry* registry = nullptr;
    HubConfig* config = nullptr;
    SocketHandle* udp_socket = nullptr;
    WarmupEnd warmup_end;  // the hub's warm-up, on the registry's clock
};

// Registers "/", "*", "/api/health", "/api/config", "/api/select_device",
// "/api/mute" and "/api/status", in that order, each behind the checks of
// refuse_foreign_request.
void register_web_console(HttpServer& server, const WebConsoleBindings& bindings);

}  // namespace tw
