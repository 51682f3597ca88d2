// The receiver's per-datagram and per-pull work on the audio path, without
// sockets: a 1400-byte payload into the jitter ring, and a 20 ms pull (960
// stereo frames at 48 kHz) out of it with metering. The render thread must
// never wait long on the ring, so a pull should cost a few microseconds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "common/audio/peak_meter.hpp"
#include "receiver/jitter_ring.hpp"
#include "receiver/receive_thread.hpp"

namespace {

constexpr size_t kFrames = 960;

void BM_RingWriteThenPull(benchmark::State& state) {
    tw::JitterRing ring(tw::jitter_ring_capacity(50, 48000, 2));
    tw::StatusView view;
    tw::PullContext pull{&ring, 2, &view};
    std::atomic<bool> muted{state.range(0) != 0};
    std::vector<int16_t> payload(700);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<int16_t>(i * 37);
    std::vector<int16_t> out(kFrames * 2);
    for (auto _ : state) {
        // 960 frames arrive as 2.74 datagrams of 350 frames; write three, pull one period.
        for (int d = 0; d < 3; ++d) ring.write_units(payload.data(), payload.size() * 2, 4);
        benchmark::DoNotOptimize(tw::pull_frames(pull, muted, out.data(), kFrames));
        ring.read(out.data(), ring.available());
        (void)tw::take_peak(view.peak[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingWriteThenPull)->Arg(0)->Arg(1)->ArgName("muted");

void BM_MeterView(benchmark::State& state) {
    std::vector<int16_t> samples(kFrames * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) & 0x7FFF);
    tw::StatusView view;
    for (auto _ : state) {
        tw::meter_view(view, samples.data(), static_cast<int>(samples.size()), 2);
        for (std::atomic<float>* peak : {view.peak, view.report_peak}) {
            peak[0].store(0.0f);
            peak[1].store(0.0f);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(samples.size() * 2));
}
BENCHMARK(BM_MeterView);

}  // namespace

BENCHMARK_MAIN();
