// A hub wired the way tw_hub wires itself (registry, routes file, UDP control
// loop, expiry thread, HTTP server with the whole route table), on loopback
// and on ports the system picks. The browser tests start it, read the two
// ports from its first output lines, and end it by closing its input.
//
// usage: console_test_hub <routes file> <web dir>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/platform/net.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/socket_handle.hpp"
#include "hub/udp_control_loop.hpp"
#include "hub/web/http_server.hpp"
#include "hub/web/web_console_routes.hpp"

int main(int argc, char** argv) {
    using namespace tw;
    if (argc != 3) {
        std::fprintf(stderr, "usage: console_test_hub <routes file> <web dir>\n");
        return 2;
    }
    uint32_t loopback = 0;
    net::parse_ipv4("127.0.0.1", loopback);

    EndpointRegistry registry;
    HubConfig config;
    config.load(argv[1]);
    SocketHandle udp_socket{net::open_udp()};
    if (!udp_socket.valid() || !net::bind_socket(udp_socket.sock, loopback, 0, false)) {
        std::fprintf(stderr, "console_test_hub: cannot bind UDP\n");
        return 1;
    }
    net::set_recv_timeout_ms(udp_socket.sock, 250);

    std::atomic<bool> running{true};
    auto context = std::make_unique<UdpLoopContext>(UdpLoopContext{&udp_socket, &registry, &config});
    std::thread udp_thread(udp_receive_loop, std::move(context), std::cref(running));
    std::thread sweep_thread(registry_sweep_thread, &registry, std::cref(running));

    WebConsoleBindings bindings;
    bindings.web_dir = argv[2];
    bindings.hub = {"00000000-0000-4000-8000-0000000000ff", "test-hub", argv[1], steady_now_ms()};
    bindings.registry = &registry;
    bindings.config = &config;
    bindings.udp_socket = &udp_socket;
    int code = 0;
    {
        HttpServer server;
        register_web_console(server, bindings);
        if (server.start(0, "127.0.0.1")) {
            std::printf("udp %u\nhttp %u\n", static_cast<unsigned>(net::local_port(udp_socket.sock)),
                        static_cast<unsigned>(server.bound_port()));
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line)) {
            }
        } else {
            code = 1;
        }
    }
    running = false;
    udp_thread.join();
    sweep_thread.join();
    return code;
}
