// Glass-to-glass latency through the real sound server, on one clock: a click
// train plays into the combine sink "both" over the null sinks "src" and
// "dst"; each click reaches dst directly and again through the path under
// test from src.monitor into dst. One recording of dst.monitor holds every
// click twice; their distance is the latency. Figures: median, 95th
// percentile and maximum, the drift of the median from the first minute to
// the last, and missed second clicks. TW_LATENCY_SECONDS sets the length of
// each run (60 by default; 600 for the creep figure).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "receiver/pulse_playback.hpp"
#include "sender/pulse_capture.hpp"
#include "tests/support/click_train.hpp"
#include "tests/support/pulse_server.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using tw::test::device_with_id;

constexpr int kRate = 48000, kChannels = 2, kPeriodMs = 500;

tw::test::PulseServer& server() {
    static tw::test::PulseServer s({
        "module-null-sink sink_name=src rate=48000 channels=2",
        "module-null-sink sink_name=dst rate=48000 channels=2",
        "module-combine-sink sink_name=both slaves=src,dst rate=48000 channels=2",
    });
    return s;
}

int run_seconds() {
    const char* s = std::getenv("TW_LATENCY_SECONDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

// The click train into "both" and the recording of dst.monitor (channel 0
// only), from construction to stop().
class ClickRig {
public:
    bool start() {
        if (!recorder_.open(device_with_id("dst.monitor"), {kRate, kChannels, 1}, kRate / 100) ||
            !recorder_.start([this](const int16_t* s, size_t frames) {
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t i = 0; i < frames; ++i) mono_.push_back(s[i * kChannels]);
            }))
            return false;
        const auto one_period = tw::test::click_train(kRate, kChannels, kPeriodMs, 1);
        const size_t period_samples = static_cast<size_t>(kRate) * kPeriodMs / 1000 * kChannels;
        return clicks_.open(device_with_id("both"), {kRate, kChannels, 1}, kRate / 100) &&
               clicks_.start([this, one_period, period_samples](int16_t* out, size_t frames) {
                   for (size_t i = 0; i < frames * kChannels; ++i) out[i] = one_period[position_++ % period_samples];
                   return frames;
               });
    }
    void stop() {
        clicks_.stop();
        recorder_.stop();
    }
    std::vector<int16_t> recording() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return mono_;
    }

private:
    tw::PulsePlayback clicks_;
    tw::PulseCapture recorder_;
    size_t position_ = 0;  // render thread only
    mutable std::mutex mutex_;
    std::vector<int16_t> mono_;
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

// Runs one measurement: clicks alone for two seconds (the first click heard
// must be a direct one), then `start_path` builds the path under test, which
// lives while `seconds` of steady clicks are recorded after a warm-up.
// `during` runs at the start of the steady part and again at its end, with
// the seconds it lasted (0 at the start), for the CPU figures.
void measure(benchmark::State& state, const std::function<std::shared_ptr<void>()>& start_path,
             const std::function<void(benchmark::State&, double)>& during = {}) {
    if (!server().ok()) {
        state.SkipWithError("no sound server");
        return;
    }
    const int seconds = run_seconds();
    for (auto _ : state) {
        ClickRig rig;
        if (!rig.start()) {
            state.SkipWithError("click train or recording did not start");
            return;
        }
        std::this_thread::sleep_for(2s);
        std::shared_ptr<void> path = start_path();
        if (!path) {
            rig.stop();
            state.SkipWithError("the path under test did not start");
            return;
        }
        // Warm-up: the prefill, the combine sink's first rate adjustments.
        std::this_thread::sleep_for(5s);
        const size_t steady_from = rig.recording().size();
        if (during) during(state, 0);
        const auto t0 = steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        if (during) during(state, duration<double>(steady_clock::now() - t0).count());
        const size_t steady_to = rig.recording().size();
        path.reset();
        rig.stop();

        const std::vector<int16_t> rec = rig.recording();
        const tw::test::ClickPairs pairs = tw::test::find_click_pairs(rec, 1, kRate, kPeriodMs);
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
            state.counters["creep_ms"] = tw::test::latency_figures(last_minute).median_ms -
                                         tw::test::latency_figures(first_minute).median_ms;
        }
    }
}

// The sound server's own floor: its loopback module from src.monitor to dst
// with the latency it is asked for.
void BM_SoundServerLoopback(benchmark::State& state) {
    const std::string latency = std::to_string(state.range(0));
    measure(state, [&]() -> std::shared_ptr<void> {
        std::string index;
        if (server().pactl({"load-module", "module-loopback", "source=src.monitor", "sink=dst",
                            "latency_msec=" + latency},
                           &index) != 0)
            return nullptr;
        index.erase(index.find_last_not_of("\n") + 1);
        return on_teardown([index] { server().pactl({"unload-module", index}); });
    });
}
BENCHMARK(BM_SoundServerLoopback)->Arg(20)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
