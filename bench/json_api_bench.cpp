// /api/status with 1,000 registered endpoints (400 senders, 600 receivers with
// a route each, four devices apiece): the cost of one status document, the
// latency of whole requests over loopback (median and 99th percentile, aims
// under 10 ms at p99 and over 1,000 requests per second), and the hub's CPU
// while 10 consoles poll every 500 ms. The served hub runs in a child process
// so that the clients' own work is not counted as the hub's.
//
//   json_api_bench            the benchmarks
//   json_api_bench --serve    a hub on 127.0.0.1 with the same inventory; prints
//                             "http PORT", ends when its input closes (for wrk:
//                             bench/status_load.sh)
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket_handle.hpp"
#include "common/protocol/datagrams.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/web/http_server.hpp"
#include "hub/web/json_api.hpp"
#include "hub/web/web_console_routes.hpp"

namespace {

using namespace tw;

constexpr int kSenders = 400;
constexpr int kReceivers = 600;

std::string uuid_for(int role, int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", role, i);
    return text;
}

// The inventory and the routes of a busy hub.
struct Inventory {
    EndpointRegistry registry;
    HubConfig config;
    SocketHandle no_socket;  // /api/status sends nothing

    Inventory() {
        nlohmann::json routes = nlohmann::json::array();
        for (int role = 0; role < 2; ++role) {
            int count = role == 0 ? kSenders : kReceivers;
            for (int i = 0; i < count; ++i) {
                RegisterInfo r;
                r.role = static_cast<uint8_t>(role);
                r.flags = kRegisterFlagAac;
                r.port = static_cast<uint16_t>(4464 + i);
                r.uuid = uuid_for(role, i);
                r.hostname = "host-" + std::to_string(i);
                r.name = (role == 0 ? "Studio sender " : "Room receiver ") + std::to_string(i);
                std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
                registry.register_endpoint(r, ip, 40000);
                StatusInfo s;
                s.uuid = r.uuid;
                s.role = r.role;
                s.state = kStateStreaming;
                s.sample_rate = 48000;
                s.channels = 2;
                s.peak_l = 12345;
                s.peak_r = 23456;
                s.packets_rx = 123456789;
                s.packets_lost = 12;
                s.selected_device_index = 1;
                registry.update_status(s, ip, 40000);
                std::vector<EndpointDevice> devices;
                for (int d = 0; d < 4; ++d) devices.push_back({"Audio device number " + std::to_string(d), 2, d == 0});
                registry.update_devices(r.uuid, std::move(devices), 1);
                if (role == 1) {
                    routes.push_back({{"receiver_uuid", r.uuid},
                                      {"receiver_name", r.name},
                                      {"primary_sender_uuid", uuid_for(0, i % kSenders)},
                                      {"fallback_sender_uuids",
                                       {uuid_for(0, (i + 1) % kSenders), uuid_for(0, (i + 2) % kSenders),
                                        uuid_for(0, (i + 3) % kSenders)}}});
                }
            }
        }
        std::string err;
        if (!config.apply_json({{"version", 1}, {"routes", routes}}, &err))
            std::fprintf(stderr, "routes: %s\n", err.c_str());
    }
};

// A hub serving the inventory on 127.0.0.1, in this process.
struct ServedHub {
    Inventory inventory;
    WebConsoleBindings bindings;
    HttpServer server;

    bool start() {
        bindings.web_dir = "/nonexistent/";
        bindings.hub = {uuid_for(9, 9), "bench-hub", "/tmp/tide_whistle_hub.json", steady_now_ms()};
        bindings.registry = &inventory.registry;
        bindings.config = &inventory.config;
        bindings.udp_socket = &inventory.no_socket;
        register_web_console(server, bindings);
        return server.start(0, "127.0.0.1");
    }
};

// One whole request; the reply's size, 0 when it failed.
size_t get_status(uint16_t port) {
    net::Socket s = net::open_tcp();
    uint32_t lo = 0;
    net::parse_ipv4("127.0.0.1", lo);
    size_t got = 0;
    if (s != net::kInvalidSocket && net::connect_socket(s, net::make_address(lo, port))) {
        static const std::string request = "GET /api/status HTTP/1.1\r\nHost: bench-hub\r\n\r\n";
        net::send_all(s, request.data(), request.size());
        net::set_recv_timeout_ms(s, 5000);
        char buf[65536];
        long n;
        while ((n = net::recv_some(s, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
    }
    net::close_socket(s);
    return got;
}

// The served hub in a child process: fork before any thread exists here.
struct ChildHub {
    pid_t pid = -1;
    int to_child = -1;  // closing it ends the child
    uint16_t port = 0;

    bool start() {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            ServedHub hub;
            uint16_t p = hub.start() ? hub.server.bound_port() : 0;
            (void)!write(up[1], &p, sizeof p);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_child = down[1];
        bool ok = read(up[0], &port, sizeof port) == sizeof port && port != 0;
        close(up[0]);
        return ok;
    }
    // User plus system CPU seconds of the child so far.
    double cpu_seconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    ~ChildHub() {
        if (to_child >= 0) close(to_child);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

void BM_StatusDocument(benchmark::State& state) {
    Inventory inventory;
    HubFacts facts{uuid_for(9, 9), "bench-hub", "/tmp/tide_whistle_hub.json", 0};
    HttpRequest request;
    request.method = "GET";
    size_t bytes = 0;
    for (auto _ : state) {
        HttpResponse r = handle_status(inventory.registry, inventory.config, facts, request);
        bytes = r.body.size();
        benchmark::DoNotOptimize(r.body.data());
    }
    state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusDocument)->Unit(benchmark::kMillisecond);

// Requests one after another from one client: latency of each, median and p99.
void BM_StatusRequestLatency(benchmark::State& state) {
    ChildHub hub;
    if (!hub.start()) {
        state.SkipWithError("cannot start the hub");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (get_status(hub.port) == 0) state.SkipWithError("request failed");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(ms.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusRequestLatency)->Unit(benchmark::kMillisecond)->Iterations(2000)->UseRealTime();

// Ten consoles, each asking every 500 ms, for 10 s: the hub's CPU as a share
// of one core.
void BM_TenConsolesPolling(benchmark::State& state) {
    constexpr int kConsoles = 10;
    constexpr auto kPeriod = std::chrono::milliseconds(500);
    constexpr auto kWindow = std::chrono::seconds(10);
    ChildHub hub;
    if (!hub.start()) {
        state.SkipWithError("cannot start the hub");
        return;
    }
    for (auto _ : state) {
        double cpu0 = hub.cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::atomic<int> failed{0};
        std::vector<std::thread> consoles;
        for (int c = 0; c < kConsoles; ++c) {
            consoles.emplace_back([&, c] {
                auto next = t0 + kPeriod * c / kConsoles;  // spread like independent browsers
                while (next < t0 + kWindow) {
                    std::this_thread::sleep_until(next);
                    if (get_status(hub.port) == 0) ++failed;
                    next += kPeriod;
                }
            });
        }
        for (std::thread& t : consoles) t.join();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["hub_cpu_percent"] = 100.0 * (hub.cpu_seconds() - cpu0) / wall;
        state.counters["failed_requests"] = failed.load();
    }
}
BENCHMARK(BM_TenConsolesPolling)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

int serve() {
    ServedHub hub;
    if (!hub.start()) return 1;
    std::printf("http %u\n", static_cast<unsigned>(hub.server.bound_port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--serve") return serve();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
