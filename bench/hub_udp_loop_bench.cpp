// The hub's load at 1,000 endpoints: each registers, then sends STATUS twice a
// second (2,000 datagrams per second in all) to the UDP control loop on
// loopback. Figures: the loop thread's CPU as a share of one core, datagrams
// the kernel dropped at the hub's socket, endpoints whose last STATUS never
// arrived; and the cost of one registry snapshot at that size. The aim is no
// loss and under 5% of one core. Only 127.0.0.1 is used.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "hub/endpoint_registry.hpp"
#include "hub/hub_config.hpp"
#include "hub/udp_control_loop.hpp"

namespace {

using namespace std::chrono;

constexpr int kEndpoints = 1000;
// Endpoint i sends from socket i % kSockets for both REGISTER and STATUS, so its source port never
// changes; 20 endpoints share each socket.
constexpr int kSockets = 50;  // endpoints share source sockets; each keeps one
// The send loop's fixed pace of two datagrams per millisecond equals kEndpoints * kPerSecondEach =
// 2,000 per second; change either constant and that pace must change too.
constexpr int kPerSecondEach = 2;

uint32_t loopback() {
    uint32_t ip = 0;
    tw::net::parse_ipv4("127.0.0.1", ip);
    return ip;
}

// Depends on i alone, so the same call later finds the endpoint in the registry: 10 gives
// 0000000a-0000-4000-8000-00000000000a.
std::string uuid_of(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", i, i);
    return buf;
}

// Reads another thread's CPU clock, which needs a thread that has not been joined yet. A failed
// reading gives 0.
double thread_cpu_seconds(pthread_t t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel's drop counter of the UDP socket bound to 127.0.0.1:port.
long socket_drops(uint16_t port) {
    std::ifstream in("/proc/net/udp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(want) == std::string::npos) continue;
        std::istringstream fields(line);
        // The drop count is the last column, so reading every field leaves it in last.
        std::string f, last;
        while (fields >> f) last = f;
        return std::stol(last);
    }
    return -1;
}

// One receiver in ten; names in no particular order, so the sort has work.
std::array<uint8_t, tw::kRegisterSize> register_of(int i) {
    tw::RegisterInfo r;
    r.role = i % 10 == 0 ? tw::kRoleReceiver : tw::kRoleSender;
    r.port = 4464;
    r.uuid = uuid_of(i);
    r.hostname = "bench-host";
    // 7919 shares no factor with 1000, so the names stay distinct while their order is scattered:
    // 1 gives 919, 2 gives 838.
    r.name = "endpoint " + std::to_string((i * 7919) % kEndpoints);
    return tw::build_register(r);
}

void register_all(const std::vector<tw::net::Socket>& socks, const tw::net::Ipv4Address& hub) {
    for (int i = 0; i < kEndpoints; ++i) {
        auto d = register_of(i);
        tw::net::send_datagram(socks[i % kSockets], d.data(), d.size(), hub);
        // Ten bursts of 100 with a pause after each give the loop time to drain the socket's
        // queue.
        if (i % 100 == 99) std::this_thread::sleep_for(milliseconds(5));
    }
}

void BM_UdpLoopStatusLoad(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    tw::EndpointRegistry registry;
    tw::HubConfig config;
    tw::SocketHandle hub(tw::net::open_udp());
    if (!tw::net::bind_socket(hub.sock, loopback(), 0, false) || !tw::net::set_recv_timeout_ms(hub.sock, 250)) {
        state.SkipWithError("cannot bind the hub socket");
        return;
    }
    const auto hub_addr = tw::net::make_address(loopback(), tw::net::local_port(hub.sock));
    std::vector<tw::net::Socket> socks;
    for (int i = 0; i < kSockets; ++i) {
        socks.push_back(tw::net::open_udp());
        tw::net::bind_socket(socks.back(), loopback(), 0, false);
    }

    std::atomic<bool> running{true};
    std::thread loop(tw::udp_receive_loop,
                     std::make_unique<tw::UdpLoopContext>(tw::UdpLoopContext{&hub, &registry, &config, std::nullopt}),
                     std::cref(running));
    register_all(socks, hub_addr);
    std::this_thread::sleep_for(milliseconds(200));
    const size_t registered = registry.snapshot().size();

    std::vector<uint64_t> sent(kEndpoints, 0);
    long drops_before = socket_drops(tw::net::local_port(hub.sock));
    double cpu_before = thread_cpu_seconds(loop.native_handle());
    auto start = steady_clock::now();
    for (auto _ : state) {
        // Two STATUS every millisecond, round robin over the endpoints.
        const int total = static_cast<int>(seconds * kEndpoints * kPerSecondEach);
        auto tick = start;
        for (int n = 0; n < total; n += 2) {
            tick += microseconds(1000);
            std::this_thread::sleep_until(tick);
            for (int k = n; k < n + 2 && k < total; ++k) {
                int i = k % kEndpoints;
                tw::StatusInfo s;
                s.uuid = uuid_of(i);
                s.role = i % 10 == 0 ? tw::kRoleReceiver : tw::kRoleSender;
                s.state = tw::kStateStreaming;
                s.packets_rx = ++sent[i];
                auto d = tw::build_status(s);
                tw::net::send_datagram(socks[i % kSockets], d.data(), d.size(), hub_addr);
            }
        }
    }
    const double wall = duration<double>(steady_clock::now() - start).count();
    std::this_thread::sleep_for(milliseconds(300));  // let the queue empty
    const double cpu = thread_cpu_seconds(loop.native_handle()) - cpu_before;
    const long drops = socket_drops(tw::net::local_port(hub.sock)) - drops_before;
    running = false;
    loop.join();

    int behind = 0;
    for (int i = 0; i < kEndpoints; ++i) {
        tw::Endpoint e;
        if (!registry.get(uuid_of(i), &e) || e.status.packets_rx != sent[i]) ++behind;
    }
    for (tw::net::Socket& s : socks) tw::net::close_socket(s);

    const double cpu_pct = 100.0 * cpu / wall;
    state.counters["registered"] = static_cast<double>(registered);
    state.counters["datagrams_per_s"] = static_cast<double>(kEndpoints * kPerSecondEach);
    state.counters["loop_cpu_pct_of_core"] = cpu_pct;
    state.counters["kernel_drops"] = static_cast<double>(drops);
    state.counters["endpoints_behind"] = behind;
    std::printf(
        "UDP loop: %zu endpoints registered, %d datagrams/s for %.1f s: loop CPU %.2f%% of one core, "
        "%ld dropped by the kernel, %d endpoints missing their last STATUS\n",
        registered, kEndpoints * kPerSecondEach, wall, cpu_pct, drops, behind);
}
BENCHMARK(BM_UdpLoopStatusLoad)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotThousandEndpoints(benchmark::State& state) {
    tw::EndpointRegistry registry;
    for (int i = 0; i < kEndpoints; ++i) {
        auto d = register_of(i);
        tw::RegisterInfo info;
        tw::parse_register(d.data() + tw::kHeaderSize, d.size() - tw::kHeaderSize, info);
        registry.register_endpoint(info, "127.0.0.1", static_cast<uint16_t>(40000 + i));
        registry.update_devices(uuid_of(i), {{"Built-in Microphone", 2, true}, {"USB Audio Interface", 2, false}}, 0);
    }
    for (auto _ : state) benchmark::DoNotOptimize(registry.snapshot());
    state.counters["endpoints"] = kEndpoints;
}
BENCHMARK(BM_SnapshotThousandEndpoints)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
