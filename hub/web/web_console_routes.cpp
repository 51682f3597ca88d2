#include "hub/web/web_console_routes.hpp"

#include "hub/web/request_checks.hpp"
#include "hub/web/web_root.hpp"

namespace tw {

void register_web_console(HttpServer& server, const WebConsoleBindings& b) {
    const WebConsoleBindings* k = &b;
    // Every route first turns away what another site's page may have sent.
    auto route = [&server, k](const std::string& path, HttpHandler handler) {
        server.route(path, [k, handler = std::move(handler)](const HttpRequest& r) {
            if (auto refusal = refuse_foreign_request(r, k->hub.host_label)) return *refusal;
            return handler(r);
        });
    };
    route("/", [k](const HttpRequest& r) { return serve_index_page(k->web_dir, r); });
    route("*", [k](const HttpRequest& r) { return serve_web_file(k->web_dir, r); });
    route("/api/health", [k](const HttpRequest& r) { return handle_health(k->hub.uuid, r); });
    route("/api/config", [k](const HttpRequest& r) {
        return handle_config(*k->config, *k->udp_socket, *k->registry, k->warmup_end, r);
    });
    route("/api/select_device",
          [k](const HttpRequest& r) { return handle_select_device(*k->udp_socket, *k->registry, r); });
    route("/api/mute", [k](const HttpRequest& r) { return handle_mute(*k->udp_socket, *k->registry, r); });
    route("/api/status", [k](const HttpRequest& r) { return handle_status(*k->registry, *k->config, k->hub, r); });
}

}  // namespace tw
