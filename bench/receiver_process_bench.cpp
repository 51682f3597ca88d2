// The whole tw_receiver process playing 48 kHz stereo at its defaults (buffer
// 20 ms, prefill 50 ms) from a sender made of the project's stream server,
// against a private sound server with a null sink, for 30 s: CPU and
// wake-ups per second of each of its threads, CPU per wake-up, and resident
// memory, with the cost of a bare thread wake-up on this machine measured in
// the same run beside them. Targets: no thread above twice the floor per
// wake-up, the receive thread waking at most once per datagram, under 20 MB
// resident. Run it inside scripts/in_netns.sh.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/support/proc_usage.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/pattern_sender.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSeconds = 30;

double status_field(const std::filesystem::path& status, const std::string& key) {
    std::ifstream f(status);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return -1;
}

struct ThreadSample {
    tw::bench::TaskUsage usage;
    double wakeups = 0;  // voluntary context switches: each is a sleep and a wake-up
};

std::map<int, ThreadSample> sample_threads(pid_t pid) {
    std::map<int, ThreadSample> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    for (auto& [tid, usage] : tw::bench::process_tasks(pid))
        out[tid] = {usage, status_field(dir + std::to_string(tid) + "/status", "voluntary_ctxt_switches")};
    return out;
}

// CPU per wake-up of a thread that does nothing but sleep on a descriptor
// with a 5 ms time-out, as the floor any waking thread pays here.
double bare_wakeup_floor_us(double* per_second) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    double run0 = 0, run1 = 0, w0 = 0, w1 = 0;
    std::thread t([&] {
        const std::string self = "/proc/self/task/" + std::to_string(gettid());
        auto take = [&](double& run, double& w) {
            run = tw::bench::read_task(self).run_seconds;
            w = status_field(self + "/status", "voluntary_ctxt_switches");
        };
        take(run0, w0);
        const auto end = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < end) {
            pollfd p{fds[0], POLLIN, 0};
            poll(&p, 1, 5);
        }
        take(run1, w1);
    });
    t.join();
    close(fds[0]);
    close(fds[1]);
    *per_second = (w1 - w0) / 3.0;
    return w1 > w0 ? (run1 - run0) / (w1 - w0) * 1e6 : -1;
}

}  // namespace

int main() {
    using namespace tw::test;
    if (!in_private_netns()) {
        std::fprintf(stderr, "run inside scripts/in_netns.sh\n");
        return 1;
    }
    TempDir dir;
    const std::string exe = dir.file("tw_receiver");
    std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_receiver", exe);
    PulseServer pulse({"module-null-sink sink_name=out rate=48000 channels=2"});
    if (!pulse.ok()) {
        std::fprintf(stderr, "no sound server: %s\n", pulse.log().c_str());
        return 1;
    }
    PatternSender sender(1);
    TerminalProgram rx(exe, {"127.0.0.1", std::to_string(sender.port())}, dir.file("rx.err"));
    if (rx.wait_for_screen("Status: unlocked", 15000) == std::string::npos) {
        std::fprintf(stderr, "the receiver did not start: %s\n", rx.err().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    double floor_rate = 0;
    const double floor_us = bare_wakeup_floor_us(&floor_rate);
    const auto before = sample_threads(rx.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const auto after = sample_threads(rx.pid());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rss_kb = status_field("/proc/" + std::to_string(rx.pid()) + "/status", "VmRSS");

    std::printf("tw_receiver, 48000 Hz stereo, buffer 20 ms, prefill 50 ms, %.1f s; sender: %.0f datagrams/s\n", secs,
                48000.0 / 480 * 2);
    std::printf("floor: bare thread wake-up %.2f us CPU (%.0f wake-ups/s)\n", floor_us, floor_rate);
    std::printf("%-16s %8s %12s %14s %10s\n", "thread", "tid", "CPU %", "wake-ups/s", "us/wake");
    for (const auto& [tid, a] : after) {
        auto b = before.find(tid);
        if (b == before.end()) continue;
        const double run = a.usage.run_seconds - b->second.usage.run_seconds, wakes = a.wakeups - b->second.wakeups;
        std::printf("%-16s %8d %11.3f%% %14.1f %10.2f\n", a.usage.name.c_str(), tid, run / secs * 100, wakes / secs,
                    wakes > 0 ? run / wakes * 1e6 : 0.0);
    }
    std::printf("resident memory: %.1f MB\n", rss_kb / 1024.0);
    rx.type("q");
    rx.wait_exit(5000);
    return 0;
}
