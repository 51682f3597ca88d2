// The whole tw_sender process streaming 48 kHz stereo (the monitor of a null
// sink on a private sound server, 20 ms buffers) for 30 s each: to nobody, to
// 10 subscribed receivers on loopback, then with one AAC client as well. Figures per
// thread: CPU, wake-ups per second and CPU per wake-up as a ratio to the
// floor, the cost of a bare wake-up of a thread that only sleeps and wakes,
// measured in the same run; and the process's resident memory. Targets: no
// thread above 2x the floor per wake-up, the redraw 10 times a second, the
// capture once per buffer, under 20 MB resident.
// Run inside scripts/in_netns.sh: the program binds its fixed ports.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/aac_listener.hpp"
#include "bench/support/proc_usage.hpp"
#include "common/platform/net.hpp"
#include "common/protocol/datagrams.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono;
using tw::bench::TaskUsage;
using tw::test::TerminalProgram;

constexpr int kReceivers = 10;
constexpr auto kRun = seconds(30);
constexpr uint16_t kPort = 4464;

// VmRSS with its parts: anonymous memory, mapped files (libraries), shared memory
// (the sound server's buffers).
std::string resident(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string out;
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"VmRSS:", "RssAnon:", "RssFile:", "RssShmem:"}) {
            if (line.rfind(key, 0) != 0) continue;
            char part[64];
            std::snprintf(part, sizeof part, "%s %.1f MB  ", key, std::stod(line.substr(std::strlen(key))) / 1024.0);
            out += part;
        }
    }
    return out;
}

// Receivers that subscribe, refresh every second and drain what arrives.
class Receivers {
public:
    Receivers() {
        for (int i = 0; i < kReceivers; ++i) peers_.push_back(std::make_unique<tw::test::UdpPeer>());
        thread_ = std::thread([this] { run(); });
    }
    ~Receivers() {
        stop_ = true;
        thread_.join();
    }
    uint64_t datagrams() const { return datagrams_.load(); }

private:
    void run() {
        const auto to = tw::net::make_address(tw::test::ipv4("127.0.0.1"), kPort);
        auto refreshed = steady_clock::now() - seconds(2);
        while (!stop_) {
            if (steady_clock::now() - refreshed > seconds(1)) {
                for (auto& p : peers_) p->send_to(to, tw::build_subscribe(p->port()));
                refreshed = steady_clock::now();
            }
            for (auto& p : peers_) {
                while (auto d = p->receive(0)) datagrams_.fetch_add(1);
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    std::vector<std::unique_ptr<tw::test::UdpPeer>> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::thread thread_;
};

// A thread that does nothing but sleep 10 ms and wake: the cost of a wake-up.
class Floor {
public:
    Floor() {
        thread_ = std::thread([this] {
            tid_ = static_cast<int>(gettid());
            while (!stop_) std::this_thread::sleep_for(milliseconds(10));
        });
    }
    ~Floor() {
        stop_ = true;
        thread_.join();
    }
    int tid() const { return tid_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> tid_{0};
    std::thread thread_;
};

void measure(const char* title, int pid, const std::function<uint64_t()>& extra, const char* extra_name) {
    Floor floor;
    tw::test::wait_until([&] { return floor.tid() != 0; });
    const std::string floor_dir = "/proc/self/task/" + std::to_string(floor.tid());
    const auto before = tw::bench::process_tasks(pid);
    const TaskUsage floor_before = tw::bench::read_task(floor_dir);
    const uint64_t extra_before = extra();
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double secs = duration<double>(steady_clock::now() - t0).count();
    const auto after = tw::bench::process_tasks(pid);
    const TaskUsage floor_after = tw::bench::read_task(floor_dir);
    const uint64_t extra_after = extra();

    // Wake-ups: the times a thread was put on a CPU.
    const double floor_wakes = floor_after.slices - floor_before.slices;
    const double floor_us = floor_wakes > 0 ? (floor_after.run_seconds - floor_before.run_seconds) / floor_wakes * 1e6 : 0;
    std::printf("\n== %s (%.1f s)\n", title, secs);
    std::printf("bare wake-up floor: %.1f us per wake-up (%.0f wake-ups/s)\n", floor_us, floor_wakes / secs);
    std::printf("%-8s %-16s %10s %12s %14s %10s\n", "tid", "thread", "cpu %", "wakeups/s", "us/wakeup", "x floor");
    for (const auto& [tid, a] : after) {
        auto b = before.find(tid);
        const double run = a.run_seconds - (b == before.end() ? 0 : b->second.run_seconds);
        const double wakes = a.slices - (b == before.end() ? 0 : b->second.slices);
        const double per = wakes > 0 ? run / wakes * 1e6 : 0;
        std::printf("%-8d %-16s %10.3f %12.1f %14.1f %10.2f\n", tid, (tid == pid ? "main" : a.name.c_str()),
                    run / secs * 100.0, wakes / secs, per, floor_us > 0 ? per / floor_us : 0);
    }
    std::printf("resident: %s\n%s: %.0f per second\n", resident(pid).c_str(), extra_name,
                static_cast<double>(extra_after - extra_before) / secs);
}

}  // namespace

// "no-ffmpeg" as the argument runs the program with FFmpeg's libraries hidden
// (a mount namespace of its own), so its capture thread does no AAC encoding.
int main(int argc, char** argv) {
    const bool hide_ffmpeg = argc > 1 && std::string(argv[1]) == "no-ffmpeg";
    tw::test::TempDir dir;
    tw::test::PulseServer pulse({"module-null-sink sink_name=out rate=48000 channels=2"});
    if (!pulse.ok()) {
        std::fprintf(stderr, "no sound server: %s\n", pulse.log().c_str());
        return 1;
    }
    const std::string exe = dir.file("tw_sender");
    std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_sender", exe);
    std::string program = exe;
    std::vector<std::string> args = {"4464", "48000", "2", "20"};
    if (hide_ffmpeg) {
        args.insert(args.begin(), {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "for f in /usr/lib/*/libavcodec.so* /usr/lib/*/libavutil.so*; do "
                                   "mount --bind /dev/null \"$f\" || exit 97; done; exec \"$0\" \"$@\"",
                                   exe});
        program = "/usr/bin/unshare";
    }
    TerminalProgram sender(program, args, dir.file("sender.err"), {"TW_HUB=127.0.0.1:4465"});
    if (sender.wait_for_screen("Select INPUT device", 10000) == std::string::npos) {
        std::fprintf(stderr, "no picker: %s\n", sender.err().c_str());
        return 1;
    }
    sender.type("1");  // the monitor, the only source
    if (sender.wait_for_screen("\x1b[?1049h", 10000) == std::string::npos) {
        std::fprintf(stderr, "did not start: %s\n", sender.err().c_str());
        return 1;
    }
    // The capture's own cost first: nothing to send.
    measure(
        "no receivers, no AAC client", sender.pid(), [] { return uint64_t{0}; }, "nothing");
    {
        Receivers receivers;
        std::this_thread::sleep_for(seconds(2));
        measure(
            "10 receivers, no AAC client", sender.pid(), [&] { return receivers.datagrams(); },
            "AUDIO datagrams received in all");
        if (!hide_ffmpeg) {
            tw::bench::AacListener aac(static_cast<uint16_t>(kPort + 1000));
            std::this_thread::sleep_for(seconds(2));
            measure(
                "10 receivers and one AAC client", sender.pid(), [&] { return aac.bytes(); }, "AAC bytes");
        }
    }
    sender.type("q");
    sender.wait_exit(5000);
    return 0;
}
