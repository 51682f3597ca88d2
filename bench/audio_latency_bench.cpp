// Latency that the sound server reports for a capture and a playback stream
// opened with a 20 ms buffer, and the CPU their audio threads use, against a
// private daemon with a null sink. Targets: latency at most 40 ms, CPU under
// 0.5% of one core per thread.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "bench/support/proc_usage.hpp"
#include "common/audio/pulse/pulse_capture.hpp"
#include "common/audio/pulse/pulse_playback.hpp"
#include "tests/support/pulse_server.hpp"

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBufferMs = 20;
constexpr uint32_t kBufferFrames = kRate * kBufferMs / 1000;

tw::test::PulseServer& server() {
    static tw::test::PulseServer s({"module-null-sink sink_name=out rate=48000 channels=2"});
    return s;
}

tw::DeviceInfo device(const std::string& id) {
    tw::DeviceInfo d;
    d.id = id;
    return d;
}

// CPU seconds of this process's thread with that name (the scheduler's exact
// run time, not tick samples); -1 if there is none.
double thread_cpu_seconds(const std::string& name) {
    const auto tasks = tw::bench::process_tasks(getpid());
    const int tid = tw::bench::find_task(tasks, name);
    return tid < 0 ? -1 : tasks.at(tid).run_seconds;
}

// The server's own figures for the one stream of that kind: buffer plus device latency, in ms.
double reported_latency_ms(const char* list, const char* device_field) {
    std::string text;
    if (server().pactl({"list", list}, &text) != 0) return -1;
    std::smatch buffer, dev;
    if (!std::regex_search(text, buffer, std::regex("Buffer Latency: ([0-9]+) usec"))) return -1;
    if (!std::regex_search(text, dev, std::regex(std::string(device_field) + " Latency: ([0-9]+) usec"))) return -1;
    return (std::stod(buffer[1]) + std::stod(dev[1])) / 1000.0;
}

// Runs the stream for the benchmark's time after a warm-up (an idle null sink
// takes up to two seconds to follow a new stream), then reports the figures.
void measure(benchmark::State& state, const char* thread_name, const char* list, const char* device_field) {
    using namespace std::chrono;
    std::this_thread::sleep_for(milliseconds(2500));
    double latency = 0;
    int samples = 0;
    const double cpu0 = thread_cpu_seconds(thread_name);
    const auto t0 = steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(milliseconds(300));
            double l = reported_latency_ms(list, device_field);
            if (l >= 0) {
                latency = std::max(latency, l);
                ++samples;
            }
        }
    }
    const double wall = duration<double>(steady_clock::now() - t0).count();
    const double cpu = thread_cpu_seconds(thread_name) - cpu0;
    state.counters["latency_max_ms"] = samples ? latency : -1;
    state.counters["thread_cpu_pct"] = cpu0 >= 0 ? 100.0 * cpu / wall : -1;
}

void BM_CaptureStream(benchmark::State& state) {
    if (!server().ok()) return state.SkipWithError("no private sound server");
    tw::PulseCapture capture;
    if (!capture.open(device("out.monitor"), {kRate, 2, 1}, kBufferFrames)) return state.SkipWithError("open failed");
    capture.start([](const int16_t*, size_t) {});
    // Something to capture: a playback stream keeps the sink running.
    tw::PulsePlayback feeder;
    feeder.open(device("out"), {kRate, 2, 1}, kBufferFrames * 5);
    feeder.start([](int16_t* out, size_t n) {
        std::fill(out, out + n * 2, int16_t{1000});
        return n;
    });
    measure(state, "tw-capture", "source-outputs", "Source");
    state.counters["granted_frames"] = capture.buffer_frames();
}

void BM_PlaybackStream(benchmark::State& state) {
    if (!server().ok()) return state.SkipWithError("no private sound server");
    tw::PulsePlayback playback;
    if (!playback.open(device("out"), {kRate, 2, 1}, kBufferFrames)) return state.SkipWithError("open failed");
    playback.start([](int16_t* out, size_t n) {
        std::fill(out, out + n * 2, int16_t{1000});
        return n;
    });
    measure(state, "tw-playback", "sink-inputs", "Sink");
    state.counters["granted_frames"] = playback.buffer_frames();
}

BENCHMARK(BM_CaptureStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlaybackStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
