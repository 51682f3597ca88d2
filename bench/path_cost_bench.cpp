// What one stream costs the machine, against the sound server's own floor. A
// 1 kHz tone plays into the null sink "src"; the path under test takes
// src.monitor into the null sink "dst". The cost of a case is the CPU time
// (utime + stime from /proc/<pid>/stat) of every process of its path over a
// 20 s window after a warm-up, the sound server included:
// - tw_sender and tw_receiver at 5/5/10 and at their defaults (20/20/50);
// - the sound server's own loopback at the same buffering,
//   parec --latency-msec=N | pacat --latency-msec=N (N = 5, 20).
// Each case of the programs is reported as a ratio to the loopback of the
// same buffering in the same round, the median of the rounds (five by
// default), which run every case in turn, each round starting one case later.
// The sender's capture thread ("tw-capture", from /proc/<pid>/task/<tid>/stat,
// and its exact run time from schedstat) is reported with no AAC client and
// with one reading the stream. With TW_BASE_BINARY_DIR naming another build's
// folder (one with bin/tw_sender and bin/tw_receiver), the same cases run
// with those programs too: the figures of an older build in the same run.
//
// Every case starts as a user starts: a fresh sound server with idle sinks,
// no hub. TW_COST_ROUNDS and TW_COST_SECONDS change the rounds and the window.
// Run inside scripts/in_netns.sh, pinned to cores of its own if it can be
// (taskset -c ...): the processes it starts inherit the cores.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/audio/audio_capture.hpp"
#include "bench/support/aac_listener.hpp"
#include "bench/support/proc_usage.hpp"
#include "common/platform/net.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/udp_peer.hpp"

namespace {

using namespace std::chrono;
using tw::bench::process_tasks;
using tw::bench::stat_cpu_seconds;
using tw::bench::TaskUsage;

constexpr uint16_t kPort = 4464;

int env_count(const char* name, int fallback) {
    const char* s = std::getenv(name);
    return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}

// All the threads of a process, by their run time: the process's exact CPU.
double run_seconds(const std::map<int, TaskUsage>& tasks) {
    double sum = 0;
    for (const auto& [tid, t] : tasks) sum += std::max(0.0, t.run_seconds);
    return sum;
}

// A child process with its standard input or output on a pipe end (-1: the
// bench's own), its output and errors otherwise thrown away.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
    // Made before the fork: the child of a process with threads may only
    // call what is safe in a signal handler until it has exec'd.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd >= 0 ? in_fd : null_fd, 0);
        dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        dup2(null_fd, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(null_fd);
    return pid;
}

struct Case {
    std::string name;
    int sender_ms = 0, receiver_ms = 0, prefill_ms = 0;  // programs; 0 for the loopback
    int loopback_ms = 0;                                 // the loopback's latency; 0 for the programs
    bool aac_client = false;
    std::string bin;  // the programs' folder
};

struct Figures {
    double cpu = 0;                       // % of a core, all processes of the path, from stat
    double run = 0;                       // the same from the threads' run times
    double capture = -1;                  // the sender's capture thread, % of a core, from stat
    double capture_run = -1;              // the same from its run time
    std::map<std::string, double> parts;  // % of a core per process, from stat
    uint64_t aac_bytes = 0;
};

// The processes of one running path, started on a fresh sound server.
class Path {
public:
    explicit Path(const Case& c) : case_(c) {
        server_ = std::make_unique<tw::test::PulseServer>(std::vector<std::string>{
            // dst first: the default sink, where the receiver plays.
            "module-null-sink sink_name=dst rate=48000 channels=2",
            "module-null-sink sink_name=src rate=48000 channels=2",
        });
        if (!server_->ok()) return;
        tone_ = std::make_unique<tw::test::TonePlayer>("src", 1000);
        if (!tone_->ok()) return;
        ok_ = c.loopback_ms > 0 ? start_loopback() : start_programs();
    }
    ~Path() {
        aac_.reset();
        for (auto& [name, p] : programs_) p->type("q");
        for (auto& [name, p] : programs_) p->wait_exit(10000);
        for (pid_t pid : children_)
            if (pid > 0) kill(pid, SIGTERM);
        for (pid_t& pid : children_) tw::test::wait_child_exit(pid, 2000);
        tone_.reset();
        server_.reset();
    }
    bool ok() const { return ok_; }
    const std::string& failure() const { return failure_; }

    std::vector<std::pair<std::string, pid_t>> processes() const {
        std::vector<std::pair<std::string, pid_t>> out = {{"pulseaudio", server_->pid()}};
        for (const auto& [name, p] : programs_) out.emplace_back(name, p->pid());
        for (size_t i = 0; i < children_.size(); ++i) out.emplace_back(i == 0 ? "parec" : "pacat", children_[i]);
        return out;
    }
    pid_t sender() const { return programs_.empty() ? -1 : programs_.front().second->pid(); }
    uint64_t aac_bytes() const { return aac_ ? aac_->bytes() : 0; }

private:
    bool start_loopback() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        const std::string latency = "--latency-msec=" + std::to_string(case_.loopback_ms);
        const std::vector<std::string> format = {"--rate=48000", "--channels=2", "--format=s16le"};
        std::vector<std::string> rec = {"parec", latency, "--device=src.monitor"};
        std::vector<std::string> play = {"pacat", latency, "--device=dst"};
        rec.insert(rec.end(), format.begin(), format.end());
        play.insert(play.end(), format.begin(), format.end());
        children_.push_back(spawn(rec, -1, fds[1]));
        children_.push_back(spawn(play, fds[0], -1));
        close(fds[0]);
        close(fds[1]);
        return children_[0] > 0 && children_[1] > 0;
    }

    std::string install(const std::string& program) {
        const std::string d = dir_.file(program);
        std::filesystem::create_directory(d);
        const std::string exe = d + "/" + program;
        std::filesystem::copy_file(case_.bin + "/" + program, exe);
        return exe;
    }

    bool start_programs() {
        const std::vector<tw::DeviceInfo> sources = tw::enumerate_capture_devices();
        size_t index = 0;
        while (index < sources.size() && sources[index].id != "src.monitor") ++index;
        if (index == sources.size()) {
            failure_ = "no src.monitor among the " + std::to_string(sources.size()) + " capture devices";
            return false;
        }
        if (index >= 9) {  // the picker takes one digit, 1 to 9
            failure_ = "src.monitor is capture device " + std::to_string(index + 1) + ", past what one digit picks";
            return false;
        }
        auto sender = std::make_unique<tw::test::TerminalProgram>(
            install("tw_sender"),
            std::vector<std::string>{"--hub=", std::to_string(kPort), "48000", "2", std::to_string(case_.sender_ms)},
            dir_.file("sender.err"));
        if (sender->wait_for_screen("Select INPUT device", 10000) == std::string::npos) {
            failure_ = "sender: no picker: " + sender->err();
            return false;
        }
        sender->type(std::to_string(index + 1));
        if (sender->wait_for_screen("\x1b[?1049h", 10000) == std::string::npos) {
            failure_ = "sender did not start: " + sender->err();
            return false;
        }
        programs_.emplace_back("tw_sender", std::move(sender));
        auto receiver = std::make_unique<tw::test::TerminalProgram>(
            install("tw_receiver"),
            std::vector<std::string>{"127.0.0.1", std::to_string(kPort), std::to_string(case_.receiver_ms),
                                     std::to_string(case_.prefill_ms), "--hub="},
            dir_.file("receiver.err"));
        if (receiver->wait_for_screen("\x1b[?1049h", 20000) == std::string::npos) {
            failure_ = "receiver did not start: " + receiver->err();
            return false;
        }
        programs_.emplace_back("tw_receiver", std::move(receiver));
        if (case_.aac_client) aac_ = std::make_unique<tw::bench::AacListener>(static_cast<uint16_t>(kPort + 1000));
        return true;
    }

    Case case_;
    bool ok_ = false;
    std::string failure_;
    tw::test::TempDir dir_;
    std::unique_ptr<tw::test::PulseServer> server_;
    std::unique_ptr<tw::test::TonePlayer> tone_;
    std::vector<std::pair<std::string, std::unique_ptr<tw::test::TerminalProgram>>> programs_;
    std::vector<pid_t> children_;
    std::unique_ptr<tw::bench::AacListener> aac_;
};

bool measure(const Case& c, int seconds, Figures& f) {
    Path path(c);
    if (!path.ok()) {
        std::fprintf(stderr, "%s did not start: %s\n", c.name.c_str(), path.failure().c_str());
        return false;
    }
    // An idle sink takes a new stream within its 2 s block; a fresh encoder
    // costs more in its first seconds.
    std::this_thread::sleep_for(6s);
    const auto procs = path.processes();
    const pid_t sender = path.sender();
    std::map<std::string, double> cpu0;
    double run0 = 0;
    std::map<int, TaskUsage> sender0;
    for (const auto& [name, pid] : procs) {
        cpu0[name] = stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
        const auto tasks = process_tasks(pid);
        run0 += run_seconds(tasks);
        if (pid == sender) sender0 = tasks;
    }
    const int capture = tw::bench::find_task(sender0, "tw-capture");
    const uint64_t bytes0 = path.aac_bytes();
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double secs = duration<double>(steady_clock::now() - t0).count();
    double run1 = 0;
    std::map<int, TaskUsage> sender1;
    for (const auto& [name, pid] : procs) {
        const double used = stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat") - cpu0[name];
        f.parts[name] = 100 * used / secs;
        f.cpu += f.parts[name];
        const auto tasks = process_tasks(pid);
        run1 += run_seconds(tasks);
        if (pid == sender) sender1 = tasks;
    }
    f.run = 100 * (run1 - run0) / secs;
    if (capture > 0 && sender1.count(capture)) {
        const TaskUsage &a = sender0[capture], &b = sender1[capture];
        f.capture = 100 * (b.cpu_seconds - a.cpu_seconds) / secs;
        f.capture_run = 100 * (b.run_seconds - a.run_seconds) / secs;
    }
    f.aac_bytes = path.aac_bytes() - bytes0;
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* format) {
    if (v.empty()) return "-";
    char text[96];
    const std::string f = std::string(format) + " (" + format + " to " + format + ")";
    std::snprintf(text, sizeof text, f.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

}  // namespace

int main() {
    if (!tw::test::in_private_netns()) {
        std::fprintf(stderr, "run inside scripts/in_netns.sh\n");
        return 1;
    }
    const int rounds = env_count("TW_COST_ROUNDS", 5);
    const int seconds = env_count("TW_COST_SECONDS", 20);
    const std::string bin = TW_BINARY_DIR "/bin";
    const char* base_env = std::getenv("TW_BASE_BINARY_DIR");
    const std::string base = base_env ? std::string(base_env) + "/bin" : "";
    for (const std::string& d : {bin, base}) {
        if (d.empty()) continue;
        for (const char* p : {"/tw_sender", "/tw_receiver"})
            if (!std::filesystem::exists(d + p)) {
                std::fprintf(stderr, "%s%s is not built\n", d.c_str(), p);
                return 1;
            }
    }

    std::vector<Case> cases = {
        {"loopback 20 ms", 0, 0, 0, 20, false, ""},
        {"defaults, no AAC client", 20, 20, 50, 0, false, bin},
        {"defaults, one AAC client", 20, 20, 50, 0, true, bin},
        {"loopback 5 ms", 0, 0, 0, 5, false, ""},
        {"5/5/10, no AAC client", 5, 5, 10, 0, false, bin},
    };
    if (!base.empty()) {
        cases.push_back({"base: defaults, no AAC client", 20, 20, 50, 0, false, base});
        cases.push_back({"base: 5/5/10, no AAC client", 5, 5, 10, 0, false, base});
    }
    auto loopback_of = [&](const Case& c) { return c.sender_ms == 5 ? "loopback 5 ms" : "loopback 20 ms"; };

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("path cost: %d rounds of %d s windows, on %d cores%s\n", rounds, seconds, CPU_COUNT(&cpus),
                base.empty() ? "" : (", base build " + base).c_str());

    // Per case: its figures in each round, and its ratios to the loopback.
    std::map<std::string, std::vector<Figures>> figures;
    std::map<std::string, std::vector<double>> ratio, run_ratio, capture_ratio, capture_run_ratio;
    for (int r = 0; r < rounds; ++r) {
        std::map<std::string, Figures> round;
        for (size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[(k + static_cast<size_t>(r)) % cases.size()];
            Figures f;
            if (!measure(c, seconds, f)) return 1;
            round[c.name] = f;
            std::printf("round %d  %-32s cpu %6.2f%%  (run %6.2f%%)", r + 1, c.name.c_str(), f.cpu, f.run);
            for (const auto& [name, v] : f.parts) std::printf("  %s %.2f", name.c_str(), v);
            if (f.capture >= 0) std::printf("  capture %.3f%% (run %.3f%%)", f.capture, f.capture_run);
            if (c.aac_client) std::printf("  AAC %.0f B/s", static_cast<double>(f.aac_bytes) / seconds);
            std::printf("\n");
            std::fflush(stdout);
        }
        for (const Case& c : cases) {
            figures[c.name].push_back(round[c.name]);
            if (c.loopback_ms > 0) continue;
            const Figures& floor = round[loopback_of(c)];
            ratio[c.name].push_back(round[c.name].cpu / floor.cpu);
            run_ratio[c.name].push_back(round[c.name].run / floor.run);
        }
        if (!base.empty()) {
            const Figures& old = round["base: defaults, no AAC client"];
            for (const char* n : {"defaults, no AAC client", "defaults, one AAC client"}) {
                capture_ratio[n].push_back(round[n].capture / old.capture);
                capture_run_ratio[n].push_back(round[n].capture_run / old.capture_run);
            }
        }
    }

    std::printf("\nmedian (min to max) of %d rounds\n", rounds);
    std::printf("%-32s %-24s %-26s %-26s\n", "case", "cpu % of a core", "x loopback (stat)", "x loopback (run time)");
    for (const Case& c : cases) {
        std::vector<double> cpu;
        for (const Figures& f : figures[c.name]) cpu.push_back(f.cpu);
        std::printf("%-32s %-24s %-26s %-26s\n", c.name.c_str(), spread(cpu, "%.2f").c_str(),
                    c.loopback_ms ? "-" : spread(ratio[c.name], "%.2f").c_str(),
                    c.loopback_ms ? "-" : spread(run_ratio[c.name], "%.2f").c_str());
    }
    std::printf("\nthe sender's capture thread, %% of a core\n");
    std::printf("%-32s %-24s %-24s %-22s %-22s\n", "case", "stat", "run time", "x base (stat)", "x base (run time)");
    for (const Case& c : cases) {
        if (c.loopback_ms) continue;
        std::vector<double> stat, run;
        for (const Figures& f : figures[c.name]) {
            stat.push_back(f.capture);
            run.push_back(f.capture_run);
        }
        const bool vs_base = capture_ratio.count(c.name) > 0;
        std::printf("%-32s %-24s %-24s %-22s %-22s\n", c.name.c_str(), spread(stat, "%.3f").c_str(),
                    spread(run, "%.3f").c_str(), vs_base ? spread(capture_ratio[c.name], "%.2f").c_str() : "-",
                    vs_base ? spread(capture_run_ratio[c.name], "%.2f").c_str() : "-");
    }
    return 0;
}
