// Glass-to-glass latency through the real sound server, on one clock: a click
// train plays into the combine sink "both" over the null sinks "src" and
// "dst"; each click reaches dst directly and again through the path under
// test from src.monitor into dst. One recording of dst.monitor holds every
// click twice; their distance is the latency. Figures: median, 95th
// percentile and maximum, the drift of the median from the first minute to
// the last, and missed second clicks; and how fast src and dst run against
// this machine's clock, with the drift that their difference alone makes.
// TW_LATENCY_SECONDS sets the length of each run (60 by default; 600 for the
// creep figures), TW_LATENCY_RUNS the number of cold starts of each case (1).
//
// Every run starts as a user starts: a fresh sound server whose sinks are
// idle, the path under test built first, and only once it plays the combine
// sink and the click train (a combine sink plays into its sinks from the
// moment it is loaded, so loaded first it would wake dst before the receiver
// starts, and the receiver would meet a busy sink). An idle sink can take a
// new stream's first audio a second or two late; the figures show what that
// leaves behind.
//
// The system runs whole: tw_hub, sender A on src.monitor with receiver 1 on
// dst (the measured path), and sender B on a steady tone with receiver 2 on a
// sink of its own, whose recording counts dropouts from 1 s after it plays.
// The CPU of each of the five processes over the steady part is reported too,
// and the lost packets and skipped start-up audio that each receiver shows.
// The last argument of each case is a load: that many busy threads at the
// lowest priority on the cores this process may use (taskset picks them).
// Run inside scripts/in_netns.sh: the programs bind their fixed ports.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bench/support/proc_usage.hpp"
#include "common/audio/audio_capture.hpp"
#include "common/audio/pulse/pulse_capture.hpp"
#include "common/audio/pulse/pulse_playback.hpp"
#include "tests/support/click_train.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tw::test::device_with_id;

constexpr int kRate = 48000, kChannels = 2, kPeriodMs = 500;

// A fresh sound server for each run: sinks keep the latency that their
// streams asked for, which would carry over from one run into the next.
std::unique_ptr<tw::test::PulseServer> g_server;
tw::test::PulseServer& server() { return *g_server; }
void fresh_server() {
    g_server.reset();
    // dst first: it is the default sink, where receiver 1 starts; other next,
    // one arrow key away for receiver 2.
    g_server = std::make_unique<tw::test::PulseServer>(std::vector<std::string>{
        "module-null-sink sink_name=dst rate=48000 channels=2",
        "module-null-sink sink_name=other rate=48000 channels=2",
        "module-null-sink sink_name=src rate=48000 channels=2",
        "module-null-sink sink_name=tone rate=48000 channels=2",
    });
}

bool load_combine_sink() {
    return server().pactl({"load-module", "module-combine-sink", "sink_name=both", "slaves=src,dst", "rate=48000",
                           "channels=2"}) == 0;
}

std::mt19937& random_engine() {
    static std::mt19937 engine(std::random_device{}());
    return engine;
}

int env_count(const char* name, int fallback) {
    const char* s = std::getenv(name);
    return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}

// Busy threads at the lowest priority, on whatever cores this process may use
// (and so the programs it starts), from construction to destruction.
class BusyThreads {
public:
    explicit BusyThreads(int n) {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyThreads() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Spread over the cold starts of one case, beside Google Benchmark's mean,
// median and standard deviation of each figure.
void add_spread(benchmark::internal::Benchmark* b) {
    b->Repetitions(env_count("TW_LATENCY_RUNS", 1))
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

int run_seconds() { return env_count("TW_LATENCY_SECONDS", 60); }

// The click train into "both" and the recording of dst.monitor (channel 0
// only), from construction to stop().
class ClickRig {
public:
    bool start() {
        if (!recorder_.open(device_with_id("dst.monitor"), {kRate, kChannels, 1}, kRate / 100) ||
            !recorder_.start([this](const int16_t* s, size_t frames) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t i = 0; i < frames; ++i) mono_.push_back(s[i * kChannels]);
                dst_pace_.emplace_back(steady_clock::now(), mono_.size());
            }))
            return false;
        // src.monitor delivers at the pace of the sink that the sender's source
        // belongs to: its frames against this machine's clock, beside dst's.
        if (!src_meter_.open(device_with_id("src.monitor"), {kRate, kChannels, 1}, kRate / 100) ||
            !src_meter_.start([this](const int16_t*, size_t frames) {
                std::lock_guard<std::mutex> lock(mutex_);
                src_frames_ += frames;
                src_pace_.emplace_back(steady_clock::now(), src_frames_);
            }))
            return false;
        const auto one_period = tw::test::click_train(kRate, kChannels, kPeriodMs, 1);
        const size_t period_samples = static_cast<size_t>(kRate) * kPeriodMs / 1000 * kChannels;
        // A long buffer: the player's own latency counts on both paths alike.
        return clicks_.open(device_with_id("both"), {kRate, kChannels, 1}, kRate / 10) &&
               clicks_.start([this, one_period, period_samples](int16_t* out, size_t frames) {
                   for (size_t i = 0; i < frames * kChannels; ++i) out[i] = one_period[position_++ % period_samples];
                   return frames;
               });
    }
    void stop() {
        clicks_.stop();
        recorder_.stop();
        src_meter_.stop();
    }
    std::vector<int16_t> recording() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return mono_;
    }
    // Frames per second of dst and of src from `from` on, by a least-squares
    // line through (time, frames so far) at every delivery.
    std::pair<double, double> paces_since(steady_clock::time_point from) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {frames_per_second(dst_pace_, from), frames_per_second(src_pace_, from)};
    }

private:
    using Pace = std::vector<std::pair<steady_clock::time_point, size_t>>;
    static double frames_per_second(const Pace& pace, steady_clock::time_point from) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& [t, frames] : pace) {
            if (t < from) continue;
            const double x = duration<double>(t - from).count(), y = static_cast<double>(frames);
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double d = n * sxx - sx * sx;
        return n > 2 && d > 0 ? (n * sxy - sx * sy) / d : 0;
    }

    tw::PulsePlayback clicks_;
    tw::PulseCapture recorder_, src_meter_;
    size_t position_ = 0;  // render thread only
    mutable std::mutex mutex_;
    std::vector<int16_t> mono_;
    size_t src_frames_ = 0;
    Pace dst_pace_, src_pace_;
};

// Whatever the path under test needs taken down, run when it goes.
struct Teardown {
    std::function<void()> fn;
    ~Teardown() {
        if (fn) fn();
    }
};
std::shared_ptr<void> on_teardown(std::function<void()> fn) {
    auto t = std::make_shared<Teardown>();
    t->fn = std::move(fn);
    return t;
}

// The combine sink's own stream into dst turned down (50% is -18 dB), so that
// the direct clicks are the quiet ones in the recording.
bool turn_down_direct_path() {
    std::string inputs, sinks;
    if (server().pactl({"list", "sink-inputs", "short"}, &inputs) != 0 ||
        server().pactl({"list", "sinks", "short"}, &sinks) != 0)
        return false;
    std::string dst_index;
    std::istringstream sink_lines(sinks);
    for (std::string line; std::getline(sink_lines, line);) {
        std::istringstream f(line);
        std::string index, name;
        f >> index >> name;
        if (name == "dst") dst_index = index;
    }
    std::istringstream input_lines(inputs);
    for (std::string line; std::getline(input_lines, line);) {
        std::istringstream f(line);
        std::string index, sink, client, driver;
        f >> index >> sink >> client >> driver;
        if (sink == dst_index && driver == "module-combine-sink.c")
            return server().pactl({"set-sink-input-volume", index, "50%"}) == 0;
    }
    return false;
}

// Runs one measurement from a cold start: `start_path` builds the path under
// test on the idle sinks; once it plays, the combine sink and the click train
// start, and after a warm-up `seconds` of steady clicks are recorded.
// `during` runs at the start of the steady part and again at its end, with
// the seconds it lasted (0 at the start), for the CPU figures. `load_threads`
// busy threads run throughout.
void measure(benchmark::State& state, const std::function<std::shared_ptr<void>()>& start_path,
             const std::function<void(benchmark::State&, double)>& during, int load_threads) {
    fresh_server();
    if (!server().ok()) {
        state.SkipWithError("no sound server");
        return;
    }
    const int seconds = run_seconds();
    for (auto _ : state) {
        BusyThreads load(load_threads);
        std::shared_ptr<void> path = start_path();
        if (!path) {
            state.SkipWithError("the path under test did not start");
            return;
        }
        // A sink of the path that was idle takes its first audio within one
        // idle block of 2 s. The combine sink joins only after that: its
        // stream into a sink that has not started yet would queue up clicks
        // there and skew both arrivals.
        std::this_thread::sleep_for(2200ms);
        ClickRig rig;
        if (!load_combine_sink() || !rig.start() || !turn_down_direct_path()) {
            rig.stop();
            state.SkipWithError("click train or recording did not start");
            return;
        }
        // Warm-up: the combine sink's first rate adjustments.
        std::this_thread::sleep_for(3s);
        const size_t steady_from = rig.recording().size();
        if (during) during(state, 0);
        const auto t0 = steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        if (during) during(state, duration<double>(steady_clock::now() - t0).count());
        const size_t steady_to = rig.recording().size();
        path.reset();
        rig.stop();

        const std::vector<int16_t> rec = rig.recording();
        const tw::test::ClickPairs pairs = tw::test::find_click_pairs(rec, 1, kRate);
        std::vector<double> steady, first_minute, last_minute;
        const size_t minute = static_cast<size_t>(kRate) * 60;
        for (size_t i = 0; i < pairs.latency_ms.size(); ++i) {
            const size_t at = pairs.at_frame[i];
            if (at < steady_from || at >= steady_to) continue;
            steady.push_back(pairs.latency_ms[i]);
            if (at < steady_from + minute) first_minute.push_back(pairs.latency_ms[i]);
            if (at + minute >= steady_to) last_minute.push_back(pairs.latency_ms[i]);
        }
        size_t missed = 0;
        for (size_t at : pairs.unpaired_at) missed += at >= steady_from && at < steady_to;
        const tw::test::LatencyFigures f = tw::test::latency_figures(steady);
        state.counters["median_ms"] = f.median_ms;
        state.counters["p95_ms"] = f.p95_ms;
        state.counters["max_ms"] = f.max_ms;
        state.counters["min_ms"] = f.min_ms;
        state.counters["pairs"] = static_cast<double>(steady.size());
        // Direct clicks of the steady part with no second arrival: dropouts or late audio.
        state.counters["missed"] = static_cast<double>(missed);
        if (seconds >= 180) {
            state.counters["creep_ms"] =
                tw::test::latency_figures(last_minute).median_ms - tw::test::latency_figures(first_minute).median_ms;
        }
        // The receiver plays at dst's pace what the sender captured at src's:
        // where the two sinks' clocks differ, the ring drains (or fills) by
        // the difference, and the latency with it. clock_creep_ms is what
        // that alone moves between the middles of the first and last minute.
        const auto [dst_fps, src_fps] = rig.paces_since(t0);
        if (dst_fps > 0 && src_fps > 0) {
            state.counters["dst_ppm"] = (dst_fps / kRate - 1) * 1e6;
            state.counters["src_ppm"] = (src_fps / kRate - 1) * 1e6;
            if (seconds >= 180) state.counters["clock_creep_ms"] = -(dst_fps / src_fps - 1) * (seconds - 60) * 1000.0;
        }
    }
}

// The sound server's own floor: its loopback module from src.monitor to dst
// with the latency it is asked for. Args: latency ms, load threads.
void BM_SoundServerLoopback(benchmark::State& state) {
    const std::string latency = std::to_string(state.range(0));
    measure(
        state,
        [&]() -> std::shared_ptr<void> {
            std::string index;
            if (server().pactl(
                    {"load-module", "module-loopback", "source=src.monitor", "sink=dst", "latency_msec=" + latency},
                    &index) != 0)
                return nullptr;
            index.erase(index.find_last_not_of("\n") + 1);
            return on_teardown([index] { server().pactl({"unload-module", index}); });
        },
        {}, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_SoundServerLoopback)
    ->Args({20, 0})
    ->Args({5, 0})
    ->Args({20, 4})
    ->Args({5, 4})
    ->ArgNames({"latency", "load"})
    ->Iterations(1)
    ->Apply(add_spread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The five programs, each from a copy in a folder of its own (its identity
// file lives beside it), stopped with q or a signal when the path goes.
struct System {
    tw::test::TempDir dir;
    std::unique_ptr<tw::test::TerminalProgram> hub;
    std::vector<std::pair<std::string, std::unique_ptr<tw::test::TerminalProgram>>> endpoints;
    std::unique_ptr<tw::test::TonePlayer> tone;
    std::unique_ptr<tw::test::SinkListener> other;
    std::map<std::string, double> cpu_at_start;

    ~System() {
        for (auto& [name, p] : endpoints) p->type("q");
        for (auto& [name, p] : endpoints) p->wait_exit(10000);
        if (hub) {
            hub->signal(SIGTERM);
            hub->wait_exit(10000);
        }
    }

    std::string install(const std::string& folder, const std::string& program) {
        const std::string d = dir.file(folder);
        std::filesystem::create_directory(d);
        const std::string exe = d + "/" + program;
        std::filesystem::copy_file(std::string(TW_BINARY_DIR "/bin/") + program, exe);
        return exe;
    }

    bool start_sender(const std::string& name, const std::string& source, const std::vector<std::string>& args) {
        const std::vector<tw::DeviceInfo> sources = tw::enumerate_capture_devices();
        size_t index = 0;
        while (index < sources.size() && sources[index].id != source) ++index;
        if (index >= 9) return false;
        auto p = std::make_unique<tw::test::TerminalProgram>(install(name, "tw_sender"), args, dir.file(name + ".err"));
        if (p->wait_for_screen("Select INPUT device", 10000) == std::string::npos) return false;
        p->type(std::to_string(index + 1));
        if (p->wait_for_screen("\x1b[?1049h", 10000) == std::string::npos) return false;
        endpoints.emplace_back(name, std::move(p));
        return true;
    }

    bool start_receiver(const std::string& name, const std::vector<std::string>& args, int downs) {
        auto p =
            std::make_unique<tw::test::TerminalProgram>(install(name, "tw_receiver"), args, dir.file(name + ".err"));
        size_t at = p->wait_for_screen("\x1b[?1049h", 20000);
        if (at == std::string::npos) return false;
        for (int i = 0; i < downs; ++i) p->type("\x1b[B");
        endpoints.emplace_back(name, std::move(p));
        return true;
    }

    const tw::test::TerminalProgram* endpoint(const std::string& name) const {
        for (const auto& [n, p] : endpoints)
            if (n == name) return p.get();
        return nullptr;
    }

    std::vector<std::pair<std::string, pid_t>> processes() const {
        std::vector<std::pair<std::string, pid_t>> out{{"tw_hub", hub->pid()}};
        for (const auto& [name, p] : endpoints) out.emplace_back(name, p->pid());
        return out;
    }
};

// The lost packets and the skipped milliseconds that a receiver's view shows last.
std::pair<double, double> lost_and_skipped(const std::string& screen) {
    const size_t line = screen.rfind("Packets: ");
    if (line == std::string::npos) return {-1, -1};
    const std::string rest = screen.substr(line, screen.find('\n', line) - line);
    auto number_before = [&](const std::string& word) {
        const size_t at = rest.find(word);
        if (at == std::string::npos) return 0.0;
        size_t from = at;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(rest[from - 1]))) --from;
        return std::atof(rest.substr(from, at - from).c_str());
    };
    return {number_before(" lost"), number_before(" ms skipped")};
}

// Dropouts in what a sink played, from its first sound on, and the second
// of the first one (-1 without any): one at the start is the start-up's.
struct Gaps {
    size_t count = 0;
    double first_s = -1;
};
Gaps gaps_after_first_sound(const std::vector<int16_t>& samples) {
    size_t first = 0;
    while (first < samples.size() && std::abs(int{samples[first]}) < 100) ++first;
    first -= first % kChannels;
    const std::vector<int16_t> played(samples.begin() + static_cast<long>(first), samples.end());
    size_t first_gap = 0;
    Gaps g{tw::test::count_gaps(played, kChannels, kRate, 2, &first_gap), -1};
    if (g.count > 0) g.first_s = static_cast<double>(first_gap) / kRate;
    return g;
}

bool programs_built() {
    for (const char* p : {"tw_hub", "tw_sender", "tw_receiver"})
        if (!std::filesystem::exists(std::string(TW_BINARY_DIR "/bin/") + p)) return false;
    return true;
}

// Args: sender buffer ms, receiver buffer ms, prefill ms, load threads.
void BM_WholeSystem(benchmark::State& state) {
    if (!programs_built()) {
        state.SkipWithError("the programs are not built");
        return;
    }
    const std::string sender_buffer = std::to_string(state.range(0));
    const std::string receiver_buffer = std::to_string(state.range(1));
    const std::string prefill = std::to_string(state.range(2));
    std::shared_ptr<System> system;
    auto start = [&]() -> std::shared_ptr<void> {
        system = std::make_shared<System>();
        System& s = *system;
        s.tone = std::make_unique<tw::test::TonePlayer>("tone", 1000);
        const std::string hub_exe = s.install("hub", "tw_hub");
        s.hub = std::make_unique<tw::test::TerminalProgram>(hub_exe, std::vector<std::string>{}, s.dir.file("hub.err"));
        if (s.hub->wait_for_screen("Hub running.", 10000) == std::string::npos) return nullptr;
        const std::string hub = "--hub=127.0.0.1";
        if (!s.start_sender("tw_sender_a", "src.monitor", {hub, "4464", "48000", "2", sender_buffer}) ||
            !s.start_sender("tw_sender_b", "tone.monitor", {hub, "4474", "48000", "2", sender_buffer}))
            return nullptr;
        // An idle null sink takes a new stream at its next 2 s block; started
        // at the same moment of every run, the receiver would meet the same
        // delay every time. A user starts at any moment.
        const int offset_ms = std::uniform_int_distribution<int>(0, 1999)(random_engine());
        state.counters["start_offset_ms"] = offset_ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
        if (!s.start_receiver("tw_receiver_1", {"127.0.0.1", "4464", receiver_buffer, prefill, hub}, 0) ||
            !s.start_receiver("tw_receiver_2", {"127.0.0.1", "4474", receiver_buffer, prefill, hub}, 1))
            return nullptr;
        // Receiver 2 has just switched to the idle sink "other": listened to from 1 s on.
        std::this_thread::sleep_for(1s);
        s.other = std::make_unique<tw::test::SinkListener>("other", (run_seconds() + 20) * 1000);
        return system;
    };
    auto during = [&](benchmark::State& st, double seconds) {
        for (const auto& [name, pid] : system->processes()) {
            const double cpu = tw::bench::process_cpu_seconds(pid);
            if (seconds == 0) {
                system->cpu_at_start[name] = cpu;
            } else {
                st.counters["cpu%_" + name] = 100 * (cpu - system->cpu_at_start[name]) / seconds;
            }
        }
        if (seconds > 0) {
            // Dropouts on receiver 2 from 1 s after it started playing on its sink.
            const Gaps gaps = gaps_after_first_sound(system->other->last((run_seconds() + 20) * 1000));
            st.counters["gaps_2"] = static_cast<double>(gaps.count);
            st.counters["first_gap_s_2"] = gaps.first_s;
            for (const char* name : {"tw_receiver_1", "tw_receiver_2"}) {
                const auto [lost, skipped] = lost_and_skipped(system->endpoint(name)->screen());
                const std::string n = std::string(name).substr(std::string("tw_receiver_").size());
                st.counters["lost_" + n] = lost;
                st.counters["skipped_ms_" + n] = skipped;
            }
        }
    };
    measure(state, start, during, static_cast<int>(state.range(3)));
}
BENCHMARK(BM_WholeSystem)
    ->Args({20, 20, 50, 0})
    ->Args({5, 5, 10, 0})
    ->Args({20, 20, 50, 4})
    ->Args({5, 5, 10, 4})
    ->ArgNames({"sender_buf", "recv_buf", "prefill", "load"})
    ->Iterations(1)
    ->Apply(add_spread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
