// CPU cost of the sender's fan-out: 48 kHz stereo buffers of 960 frames (20 ms)
// through a stream server with 10 receivers subscribed on loopback. The figure
// is CPU time per second of audio; the aim is below 10 ms (1% of one core).
// On loopback each send also pays for the delivery to the receiving socket,
// so the figure errs on the high side. The server binds all addresses: run it
// inside scripts/in_netns.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "common/protocol/udp_socket.hpp"
#include "sender/stream_server.hpp"

namespace {

constexpr int kFrames = 960;
constexpr int kChannels = 2;
constexpr double kBufferSeconds = kFrames / 48000.0;
constexpr int kReceivers = 10;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double g_cpu_ms_per_audio_second = -1.0;

void BM_PushSamplesTenReceivers(benchmark::State& state) {
    // A clock that stands still: nobody expires while the benchmark runs.
    tw::StreamServer server(0, 48000, kChannels, [] { return int64_t{0}; });
    tw::StatusView view;
    if (!server.bind_control_socket() || !server.bind_audio_socket()) {
        state.SkipWithError("cannot bind the stream server's sockets");
        return;
    }
    server.set_status(&view);
    std::atomic<bool> running{true};
    std::thread control([&] { server.serve_subscribers(running); });

    uint32_t lo = 0;
    tw::net::parse_ipv4("127.0.0.1", lo);
    std::vector<tw::net::Socket> receivers(kReceivers, tw::net::kInvalidSocket);
    for (tw::net::Socket& s : receivers) {
        tw::bind_udp_socket(s, 0);
        auto sub = tw::build_subscribe(tw::net::local_port(s));
        tw::net::send_datagram(s, sub.data(), sub.size(), tw::net::make_address(lo, server.port()));
        uint8_t ack[tw::kHeaderSize];
        tw::net::recv_datagram_wait(s, ack, sizeof ack, 2000);
    }
    if (server.subscriber_count() != kReceivers) state.SkipWithError("receivers did not all subscribe");

    std::vector<int16_t> pcm(kFrames * kChannels);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(12000.0 * std::sin(static_cast<double>(i / kChannels) * 0.0575));

    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) server.push_samples(pcm.data(), static_cast<int>(pcm.size()));
    const double cpu = process_cpu_seconds() - cpu_start;

    const double audio_seconds = static_cast<double>(state.iterations()) * kBufferSeconds;
    g_cpu_ms_per_audio_second = cpu * 1000.0 / audio_seconds;
    state.counters["cpu_ms_per_audio_s"] = g_cpu_ms_per_audio_second;

    running = false;
    control.join();
    for (tw::net::Socket& s : receivers) tw::net::close_socket(s);
}
BENCHMARK(BM_PushSamplesTenReceivers)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_cpu_ms_per_audio_second >= 0.0)
        std::printf("stream server fan-out to %d receivers: %.2f ms CPU per second of audio (target < 10 ms)\n",
                    kReceivers, g_cpu_ms_per_audio_second);
    return 0;
}
