#include "hub/hub_main.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/identity/executable_dir.hpp"
#include "common/identity/host_label.hpp"
#include "common/identity/identity_file.hpp"
#include "common/mdns/mdns_advertiser.hpp"
#include "common/platform/net.hpp"
#include "common/platform/socket_handle.hpp"
#include "common/platform/stop_signals.hpp"
#include "common/protocol/udp_socket.hpp"
#include "common/text/terminal_text.hpp"
#include "common/version.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/hub_options.hpp"
#include "hub/route_pushes.hpp"
#include "hub/udp_control_loop.hpp"
#include "hub/web/http_server.hpp"
#include "hub/web/web_console_routes.hpp"
#include "hub/web/web_root.hpp"

namespace tw {

namespace hub {
std::atomic<bool> g_running{true};

// Only touches an atomic, as a signal handler must not lock, allocate or print; wait_for_stop
// picks the change up.
void on_stop_signal(int) { g_running.exchange(false); }
}  // namespace hub

namespace {

constexpr const char* kHubVersion = TW_VERSION;
constexpr int kUdpReceiveTimeoutMs = 250;
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

std::string display_address() {
    const std::vector<uint32_t> addresses = local_ipv4_list();
    if (addresses.empty()) return "0.0.0.0";
    // Takes the bytes in memory order, which gives the dotted form on any host as long as the
    // address is in network byte order.
    const auto* b = reinterpret_cast<const uint8_t*>(&addresses.front());
    // Fits the longest form: four three-digit numbers and three dots make 15 characters, plus the
    // terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

void print_banner(const std::string& host, const std::string& uuid, const std::string& address, const HubOptions& o) {
    std::printf("\n\x1b[1mTidewhistler Hub\x1b[0m \x1b[2mv%s\x1b[0m  (\x1b[1m%s\x1b[0m)\n", kHubVersion, host.c_str());
    std::printf("  Identity   : \x1b[2m%s\x1b[0m\n", uuid.c_str());
    std::printf("  UDP listen : \x1b[1;36m%s:%u\x1b[0m\n", address.c_str(), static_cast<unsigned>(o.udp_port));
    std::printf("  HTTP listen: \x1b[1;36m%s:%u\x1b[0m\n", address.c_str(), static_cast<unsigned>(o.http_port));
    std::printf("  Config     : \x1b[2m%s\x1b[0m\n", terminal_safe(o.config_path).c_str());
    const bool has_page = !read_whole_file(o.web_dir + "index.html").empty();
    std::printf("  Web dir    : \x1b[2m%s\x1b[0m  %s\n", terminal_safe(o.web_dir).c_str(),
                has_page ? "(using files)" : "(using embedded fallback)");
    std::fflush(stdout);
}

void wait_for_stop() {
    // Polled in 200 ms slices, so the signal handler needs no means of waking this thread.
    while (hub::g_running.load()) {
        const auto now = std::chrono::steady_clock::now();
        // Held at the clock's end rather than overflowing.
        const auto deadline = now < std::chrono::steady_clock::time_point::max() - kWaitSlice
                                  ? now + kWaitSlice
                                  : std::chrono::steady_clock::time_point::max();
        std::this_thread::sleep_until(deadline);
    }
}

}  // namespace

int hub_main(int argc, char** argv) {
    const HubCommandLine command_line = parse_hub_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (command_line.command) {
        case HubCommand::version:
            std::printf("tw_hub %s\n", kHubVersion);
            return 0;
        case HubCommand::help:
            std::fputs(kHubUsage, stdout);
            return 0;
        case HubCommand::bad_argument:
            std::fprintf(stderr, "tw_hub: unknown argument '%s' (try --help)\n",
                         terminal_safe(command_line.bad_argument).c_str());
            return 2;
        case HubCommand::run:
            break;
    }
    HubOptions options = command_line.options;

    // Before the UDP, expiry and HTTP threads, which inherit its mask.
    platform::watch_stop_signals(hub::on_stop_signal);

    const std::string hub_uuid = load_or_create_identity("hub");
    const std::string label = host_label();
    if (options.config_path.empty()) options.config_path = executable_dir() + "tide_whistle_hub.json";
    if (options.web_dir.empty()) options.web_dir = executable_dir() + "web/";

    HubFacts facts;
    facts.uuid = hub_uuid;
    facts.host_label = label;
    facts.config_path = options.config_path;
    facts.start_ms = steady_now_ms();
    print_banner(label, hub_uuid, display_address(), options);

    EndpointRegistry registry(steady_now_ms, EndpointRegistry::kStaleMs);
    HubConfig config;
    config.load(options.config_path);

    // No address reuse: a second hub on the same port must fail here rather
    // than share the port and split the endpoints' datagrams between the two.
    net::Socket bound = net::kInvalidSocket;
    if (!bind_udp_socket(bound, options.udp_port)) {
        std::fprintf(stderr, "tw_hub: bind UDP :%u failed (already in use?)\n",
                     static_cast<unsigned>(options.udp_port));
        return 1;
    }
    SocketHandle udp_socket(bound);
    net::set_recv_timeout_ms(udp_socket.sock, kUdpReceiveTimeoutMs);

    advertise_hub(options.udp_port, label);

    auto context = std::make_unique<UdpLoopContext>();
    context->udp_socket = &udp_socket;
    context->registry = &registry;
    context->config = &config;
    // The socket is bound: endpoints' REGISTERs reach this hub from here on.
    const WarmupEnd warmup_end = registry.now_ms() + kHubWarmupMs;
    context->warmup_end_ms = warmup_end;
    std::thread udp_thread(udp_receive_loop, std::move(context), std::cref(hub::g_running));
    std::thread expiry_thread(registry_sweep_thread, &registry, std::cref(hub::g_running));

    WebConsoleBindings bindings;
    bindings.web_dir = options.web_dir;
    bindings.hub = facts;
    bindings.registry = &registry;
    bindings.config = &config;
    bindings.udp_socket = &udp_socket;
    bindings.warmup_end = warmup_end;
    auto server = std::make_unique<HttpServer>();
    register_web_console(*server, bindings);

    if (!server->start(options.http_port, options.http_bind)) {
        std::fprintf(stderr, "tw_hub: HTTP server failed to start on port %u\n",
                     static_cast<unsigned>(options.http_port));
        hub::g_running.exchange(false);
        udp_thread.join();
        expiry_thread.join();
        return 1;
    }
    std::printf("Hub running. Press Ctrl-C to stop.\n");
    std::fflush(stdout);

    wait_for_stop();

    server->stop();
    udp_thread.join();
    expiry_thread.join();
    std::printf("Hub stopped.\n");
    std::fflush(stdout);
    // The server goes first: it waits for its connection threads, whose
    // handlers reach the socket, the routes and the registry below.
    server.reset();
    return 0;
}

}  // namespace tw
