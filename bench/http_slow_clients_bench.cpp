// The hub's HTTP server while 1,000 (then 1,100) hostile clients try to hold
// it: each connects, drips one byte of a request head every 100 ms and
// connects again whenever the server lets it go (100 new connections every
// 100 ms, or all at once), from one host or from 16. Meanwhile one honest
// client on another address asks for a small document every 10 ms; its
// latency (median, 99th percentile, worst) and failures are printed, with the
// server's most open connections, threads and memory, quiet first and then
// under each drip. The server runs in a child process with the usual
// descriptor limit (1,024), as a hub started from a login would. Figures
// only; all traffic stays on 127.0.0.x (run it in scripts/in_netns.sh).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The console's host is 127.0.0.2; the hostile ones 127.0.1.x, which never
// wait for their connections to be taken.
net::Socket connect_to(uint16_t port, const std::string& from, bool wait = true) {
    net::Socket s = net::open_tcp();
    uint32_t source = 0;
    if (!net::parse_ipv4(from, source) || !net::bind_socket(s, source, 0, false)) net::close_socket(s);
    if (s == net::kInvalidSocket) return s;
    if (!wait) fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    if (!net::connect_socket(s, net::make_address(loopback(), port)) && (wait || errno != EINPROGRESS))
        net::close_socket(s);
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
        if (line.compare(0, std::char_traits<char>::length(name), name) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

struct Figures {
    std::vector<double> latencies;
    int failures = 0;
};

Figures ask_for(uint16_t port, Clock::duration run) {
    Figures f;
    const auto end = Clock::now() + run;
    while (Clock::now() < end) {
        const double ms = honest_request(port);
        if (ms < 0) {
            ++f.failures;
        } else {
            f.latencies.push_back(ms);
        }
        std::this_thread::sleep_for(kAskEvery);
    }
    return f;
}

void print(const char* what, Figures f, const std::string& server_side) {
    std::sort(f.latencies.begin(), f.latencies.end());
    auto at = [&](double q) {
        return f.latencies.empty() ? 0.0
                                   : f.latencies[static_cast<size_t>(q * static_cast<double>(f.latencies.size() - 1))];
    };
    std::printf("%-18s %5zu answered %4d failed  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms | server: %s\n", what,
                f.latencies.size(), f.failures, at(0.5), at(0.99), f.latencies.empty() ? 0.0 : f.latencies.back(),
                server_side.c_str());
    std::fflush(stdout);
}

// The served side: starts the server, says its port, then answers every byte
// from the parent with what it saw since the last one (most open connections
// and threads, resident memory now) until the parent closes the pipe.
[[noreturn]] void serve(int from_parent, int to_parent) {
    HttpServer server;
    server.route("/api/health", [](const HttpRequest&) {
        HttpResponse r;
        r.body = "{\"ok\":true}";
        return r;
    });
    if (!server.start(0, "127.0.0.1")) _exit(1);
    std::string line = std::to_string(server.bound_port()) + "\n";
    if (write(to_parent, line.data(), line.size()) < 0) _exit(1);
    std::atomic<size_t> most_open{0};
    std::atomic<long> most_threads{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load()) {
            most_open = std::max(most_open.load(), server.open_connection_count());
            most_threads = std::max(most_threads.load(), status_field_kb("Threads:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char byte;
    while (read(from_parent, &byte, 1) == 1) {
        line = "most open " + std::to_string(most_open.exchange(0)) + ", most threads " +
               std::to_string(most_threads.exchange(0)) + ", " + std::to_string(status_field_kb("VmRSS:") / 1024) +
               " MB\n";
        if (write(to_parent, line.data(), line.size()) < 0) break;
    }
    done = true;
    sampler.join();
    _exit(0);
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The hostile clients from `hosts` addresses, driven from one thread, each
// tick connecting at most `new_per_tick` of those that are not connected.
void drip(uint16_t port, int count, int hosts, int new_per_tick, Clock::duration run, std::atomic<long>& connects) {
    std::vector<net::Socket> clients(static_cast<size_t>(count), net::kInvalidSocket);
    const auto end = Clock::now() + run;
    const char byte = 'x';
    const std::string start = "GET /api/health HTTP/1.1\r\nX-Drip: ";
    while (Clock::now() < end) {
        const auto tick = Clock::now();
        int fresh = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            net::Socket& s = clients[i];
            // Still connecting, or its buffer full, is alive too.
            if (s != net::kInvalidSocket && (::send(s, &byte, 1, MSG_NOSIGNAL) == 1 || errno == EAGAIN)) continue;
            net::close_socket(s);
            if (fresh == new_per_tick) continue;
            ++fresh;
            s = connect_to(port, "127.0.1." + std::to_string(1 + i % static_cast<size_t>(hosts)), false);
            if (s == net::kInvalidSocket) continue;
            ++connects;
            ::send(s, start.data(), start.size(), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_until(tick + kDripEvery);
    }
    for (net::Socket& s : clients) net::close_socket(s);
}

}  // namespace

int main() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        // The descriptor limit a hub started from a usual login has.
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::min<rlim_t>(files.rlim_cur, 1024);
        setrlimit(RLIMIT_NOFILE, &files);
        close(down[1]);
        close(up[0]);
        serve(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    const uint16_t port = static_cast<uint16_t>(std::atoi(read_line(up[0]).c_str()));
    if (port == 0) return 1;
    auto server_side = [&] {
        const char byte = 'r';
        if (write(down[1], &byte, 1) != 1) return std::string("gone");
        return read_line(up[0]);
    };
    // The 1,000 clients need more descriptors than the usual limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);

    std::printf("dripping clients against the hub's HTTP server (in a child process)\n");
    server_side();
    print("quiet", ask_for(port, kQuietRun), server_side());
    struct Attack {
        const char* what;
        int clients;
        int hosts;
        int new_per_tick;
    };
    // The last one goes past the descriptor limit of a server that keeps
    // every connection.
    const Attack attacks[] = {
        {"1 host, paced", kSlowClients, 1, 100},
        {"16 hosts, paced", kSlowClients, 16, 100},
        {"16 hosts, at once", kSlowClients, 16, kSlowClients},
        {"1,100 clients", 1100, 16, 100},
    };
    for (const Attack& a : attacks) {
        std::atomic<long> connects{0};
        std::thread attacker(drip, port, a.clients, a.hosts, a.new_per_tick, kAttackRun + std::chrono::seconds(2),
                             std::ref(connects));
        std::this_thread::sleep_for(std::chrono::seconds(2));  // let them pile up
        Figures attacked = ask_for(port, kAttackRun);
        const std::string seen = server_side();
        attacker.join();
        const std::string what = a.what;
        print(what.c_str(), attacked, seen + ", " + std::to_string(connects.load()) + " hostile connects");
        std::this_thread::sleep_for(std::chrono::seconds(6));  // the server lets the last ones go
    }
    close(down[1]);
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
