// The hub's HTTP server while 1,000 hostile clients try to hold it: each
// connects, drips one byte of a request head every 100 ms and connects again
// whenever the server lets it go. Meanwhile one honest client asks for a
// small document every 10 ms; its latency (median, 99th percentile, worst),
// its failures, the server's open connections and the process's threads and
// memory are printed, quiet first and then under the drip. Figures only; all
// traffic stays on 127.0.0.1 (run it in scripts/in_netns.sh like the others).
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net.hpp"
#include "hub/web/http_server.hpp"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 1000;
constexpr auto kDripEvery = std::chrono::milliseconds(100);
constexpr auto kAskEvery = std::chrono::milliseconds(10);
constexpr auto kQuietRun = std::chrono::seconds(2);
constexpr auto kAttackRun = std::chrono::seconds(8);

uint32_t loopback() {
    uint32_t ip = 0;
    net::parse_ipv4("127.0.0.1", ip);
    return ip;
}

// The console's host is 127.0.0.2; the hostile ones 127.0.1.x.
net::Socket connect_to(uint16_t port, const std::string& from) {
    net::Socket s = net::open_tcp();
    uint32_t source = 0;
    if (!net::parse_ipv4(from, source) || !net::bind_socket(s, source, 0, false)) net::close_socket(s);
    if (s != net::kInvalidSocket && !net::connect_socket(s, net::make_address(loopback(), port))) net::close_socket(s);
    return s;
}

// One whole request; the milliseconds it took, or -1 when no 200 came back.
double honest_request(uint16_t port) {
    const auto begin = Clock::now();
    net::Socket s = connect_to(port, "127.0.0.2");
    if (s == net::kInvalidSocket) return -1;
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string reply;
    if (net::send_all(s, request.data(), request.size())) {
        net::set_recv_timeout_ms(s, 3000);
        char buf[4096];
        for (long n; (n = net::recv_some(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
    net::close_socket(s);
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

long status_field_kb(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::char_traits<char>::length(name), name) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

struct Figures {
    std::vector<double> latencies;
    int failures = 0;
    size_t most_open = 0;
};

Figures ask_for(HttpServer& server, Clock::duration run) {
    Figures f;
    const auto end = Clock::now() + run;
    while (Clock::now() < end) {
        const double ms = honest_request(server.bound_port());
        if (ms < 0) {
            ++f.failures;
        } else {
            f.latencies.push_back(ms);
        }
        f.most_open = std::max(f.most_open, server.open_connection_count());
        std::this_thread::sleep_for(kAskEvery);
    }
    return f;
}

void print(const char* what, Figures f) {
    std::sort(f.latencies.begin(), f.latencies.end());
    auto at = [&](double q) {
        return f.latencies.empty() ? 0.0 : f.latencies[static_cast<size_t>(q * static_cast<double>(f.latencies.size() - 1))];
    };
    std::printf("%-22s %5zu answered  %4d failed  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  open conns max %zu\n", what,
                f.latencies.size(), f.failures, at(0.5), at(0.99), f.latencies.empty() ? 0.0 : f.latencies.back(),
                f.most_open);
}

// The hostile clients from `hosts` addresses, driven from one thread.
void drip(uint16_t port, int hosts, Clock::duration run, std::atomic<long>& connects) {
    std::vector<net::Socket> clients(kSlowClients, net::kInvalidSocket);
    const auto end = Clock::now() + run;
    const char byte = 'x';
    const std::string start = "GET /api/health HTTP/1.1\r\nX-Drip: ";
    while (Clock::now() < end) {
        const auto tick = Clock::now();
        for (size_t i = 0; i < clients.size(); ++i) {
            net::Socket& s = clients[i];
            if (s != net::kInvalidSocket && ::send(s, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
            net::close_socket(s);
            s = connect_to(port, "127.0.1." + std::to_string(1 + i % static_cast<size_t>(hosts)));
            if (s == net::kInvalidSocket) continue;
            ++connects;
            ::send(s, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::this_thread::sleep_until(tick + kDripEvery);
    }
    for (net::Socket& s : clients) net::close_socket(s);
}

}  // namespace

int main() {
    // 1,000 clients and the server's own connections in one process.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);

    HttpServer server;
    server.route("/api/health", [](const HttpRequest&) {
        HttpResponse r;
        r.body = "{\"ok\":true}";
        return r;
    });
    if (!server.start(0, "127.0.0.1")) return 1;
    std::printf("http server: time-out %d ms, at most %zu connections, %zu from one host; %d dripping clients\n",
                HttpServer::kIoTimeoutMs, HttpServer::kMaxConnections, HttpServer::kMaxConnectionsPerPeer, kSlowClients);

    print("quiet", ask_for(server, kQuietRun));
    for (int hosts : {1, 16}) {
        std::atomic<long> connects{0};
        std::thread attacker(drip, server.bound_port(), hosts, kAttackRun + std::chrono::seconds(1), std::ref(connects));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let them pile up
        Figures attacked = ask_for(server, kAttackRun);
        const long threads = status_field_kb("Threads:");
        const long rss_kb = status_field_kb("VmRSS:");
        attacker.join();
        const std::string what = "drip from " + std::to_string(hosts) + (hosts == 1 ? " host" : " hosts");
        print(what.c_str(), attacked);
        std::printf("%22s %ld hostile connects; %ld threads, %ld MB resident\n", "", connects.load(), threads,
                    rss_kb / 1024);
    }
    return 0;
}
