/*
 * Ties URL paths to the page, file and JSON handlers. Each route is a lambda that takes from one
 * shared bindings struct just what its handler needs and passes the request on.
 */
#include "hub/web/web_console_routes.hpp"

#include "hub/web/web_root.hpp"

namespace tw {

void register_web_console(HttpServer& server, const WebConsoleBindings& b) {
    // The lambdas copy this pointer, not the struct, so they read its members afresh at each
    // request.
    const WebConsoleBindings* k = &b;
    server.route("/", [k](const HttpRequest& r) { return serve_index_page(k->web_dir, r); });
    server.route("*", [k](const HttpRequest& r) { return serve_web_file(k->web_dir, r); });
    server.route("/api/health", [k](const HttpRequest& r) { return handle_health(k->hub.uuid, r); });
    server.route("/api/config",
                 [k](const HttpRequest& r) { return handle_config(*k->config, *k->udp_socket, *k->registry, r); });
    server.route("/api/select_device",
                 [k](const HttpRequest& r) { return handle_select_device(*k->udp_socket, *k->registry, r); });
    server.route("/api/mute", [k](const HttpRequest& r) { return handle_mute(*k->udp_socket, *k->registry, r); });
    server.route("/api/status",
                 [k](const HttpRequest& r) { return handle_status(*k->registry, *k->config, k->hub, r); });
}

}  // namespace tw
