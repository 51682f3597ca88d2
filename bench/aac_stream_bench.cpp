// The AAC stream's cost on the sender. Figures: the encoder's real-time factor
// for 48 kHz stereo (seconds of audio encoded per second of CPU), and the CPU
// of encoding plus serving 32 HTTP clients at the capture's own pace (20 ms
// buffers), as a share of one core; the aim is under 2%. A fresh encoder's
// first seconds cost two to three times its settled rate, so both figures are
// taken after 40 s of audio, and the first five seconds are shown on their own
// ("first_5s_..."). The clients live in a child process so that only the
// sender's side is counted. Only 127.0.0.1 is used; FFmpeg must be installed.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <cmath>

#include "common/platform/net.hpp"
#include "sender/aac/aac_encoder.hpp"
#include "sender/aac/aac_http_server.hpp"
#include "sender/aac/ffmpeg_loader.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kBufferFrames = kRate / 50;  // 20 ms
constexpr int kBuffersPerSecond = kRate / kBufferFrames;
constexpr int kFiveSeconds = 5 * kBuffersPerSecond;     // in buffers: the first seconds, and each paced run
constexpr int kWarmupBuffers = 40 * kBuffersPerSecond;  // audio encoded before the timing starts

std::vector<int16_t> tone(int frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * kChannels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < kChannels; ++c)
            pcm[static_cast<size_t>(i) * kChannels + c] =
                static_cast<int16_t>(12000 * std::sin(2 * 3.14159265 * (440.0 + 220 * c) * i / kRate));
    return pcm;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint32_t loopback() {
    uint32_t ip = 0;
    tw::net::parse_ipv4("127.0.0.1", ip);
    return ip;
}

// Encodes the next buffer of the looped tone.
void encode_next(tw::AacEncoder& enc, const std::vector<int16_t>& pcm, size_t& offset) {
    auto out = enc.encode(pcm.data() + offset * kChannels, kBufferFrames);
    benchmark::DoNotOptimize(out.data());
    offset = (offset + kBufferFrames) % (pcm.size() / kChannels);
}

void BM_EncodeStereo48k(benchmark::State& state) {
    if (!tw::load_ffmpeg("")) return state.SkipWithError("FFmpeg not found");
    tw::AacEncoder enc;
    if (!enc.init(kRate, kChannels)) return state.SkipWithError("encoder init failed");
    const std::vector<int16_t> pcm = tone(kBufferFrames * 50);
    size_t offset = 0;
    const double first0 = thread_cpu_seconds();
    for (int i = 0; i < kFiveSeconds; ++i) encode_next(enc, pcm, offset);
    const double first_cpu = thread_cpu_seconds() - first0;
    for (int i = kFiveSeconds; i < kWarmupBuffers; ++i) encode_next(enc, pcm, offset);
    for (auto _ : state) encode_next(enc, pcm, offset);
    // Audio seconds per CPU second.
    state.counters["realtime_factor"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBufferFrames / kRate, benchmark::Counter::kIsRate);
    state.counters["first_5s_realtime_factor"] = static_cast<double>(kFiveSeconds) / kBuffersPerSecond / first_cpu;
}
BENCHMARK(BM_EncodeStereo48k);

// What push adds per chunk for 32 clients, apart from the encoder and the
// wake-ups: queueing one ~400-byte chunk for every client, and every client
// taking it out again.
void BM_QueueChunkForClients(benchmark::State& state) {
    const size_t clients = static_cast<size_t>(state.range(0));
    std::vector<tw::ClientQueue> queues(clients);
    std::vector<uint8_t> encoded(400, 0x5A);
    for (auto _ : state) {
        const tw::AacChunk chunk = std::make_shared<const std::vector<uint8_t>>(encoded);
        for (auto& q : queues) q.push_chunk(chunk);
        for (auto& q : queues) {
            std::lock_guard<std::mutex> lock(q.mutex);
            benchmark::DoNotOptimize(q.chunks.front()->data());
            q.chunks.pop_front();
        }
    }
}
BENCHMARK(BM_QueueChunkForClients)->Arg(32);

// Clients that read and discard until the server ends the stream.
[[noreturn]] void run_clients(int port_pipe, int clients) {
    uint16_t port = 0;
    if (read(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
    std::vector<pollfd> fds;
    const char request[] = "GET /stream.aac HTTP/1.1\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
        tw::net::Socket s = tw::net::open_tcp();
        if (!tw::net::connect_socket(s, tw::net::make_address(loopback(), port))) _exit(1);
        tw::net::send_all(s, request, sizeof request - 1);
        fds.push_back({s, POLLIN, 0});
        std::this_thread::sleep_for(2ms);  // stay within the listen backlog
    }
    char buf[65536];
    size_t open = fds.size();
    if (open == 0) {
        _exit(read(port_pipe, &port, sizeof port) == 0 ? 0 : 1);  // ends when the parent closes it
    }
    while (open > 0 && poll(fds.data(), fds.size(), 10000) > 0) {
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (::read(p.fd, buf, sizeof buf) <= 0) {
                close(p.fd);
                p.fd = -1;
                --open;
            }
        }
    }
    _exit(0);
}

void BM_EncodeAndServeClients(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    if (!tw::load_ffmpeg("")) return state.SkipWithError("FFmpeg not found");
    const std::vector<int16_t> pcm = tone(kBufferFrames * 50);
    double cpu_share = 0;
    for (auto _ : state) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return state.SkipWithError("pipe failed");
        pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[1]);
            run_clients(pipe_fds[0], clients);
        }
        tw::AacHttpServer server;
        uint16_t port = 0;
        for (int attempt = 0; attempt < 5 && !port; ++attempt) {
            tw::net::Socket probe = tw::net::open_tcp();
            tw::net::bind_socket(probe, loopback(), 0, false);
            uint16_t p = tw::net::local_port(probe);
            tw::net::close_socket(probe);
            if (server.start(p, kRate, kChannels, "127.0.0.1")) port = p;
        }
        if (!port || write(pipe_fds[1], &port, sizeof port) != sizeof port) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return state.SkipWithError("server did not start");
        }
        tw::test::wait_until([&] { return server.client_count() >= static_cast<size_t>(clients); }, 10000, 5);
        std::this_thread::sleep_for(100ms);  // every request read and answered

        int pushed = 0;
        const auto push_next = [&] {
            server.push(pcm.data() + static_cast<size_t>(pushed % 50) * kBufferFrames * kChannels, kBufferFrames);
            ++pushed;
        };
        // Five seconds at the capture's pace: the process's CPU as a share of
        // one core, and the capture thread's own cost per push (encoding,
        // queueing and waking the clients).
        struct PacedFigures {
            double cpu_share, push_us;
        };
        const auto paced_five_seconds = [&] {
            const double cpu0 = process_cpu_seconds();
            double push_cpu = 0;
            auto next = steady_clock::now();
            for (int i = 0; i < kFiveSeconds; ++i) {
                const double t0 = thread_cpu_seconds();
                push_next();
                push_cpu += thread_cpu_seconds() - t0;
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
            const double cpu = process_cpu_seconds() - cpu0;
            return PacedFigures{cpu / (kFiveSeconds * 0.020), push_cpu / kFiveSeconds * 1e6};
        };
        const PacedFigures first = paced_five_seconds();
        // The rest of the warm-up needs no pacing: what settles is the
        // encoder. A client that falls behind loses its oldest chunks, which
        // costs nothing here; the pause lets every client drain its queue.
        while (pushed < kWarmupBuffers) push_next();
        std::this_thread::sleep_for(300ms);
        const PacedFigures settled = paced_five_seconds();
        cpu_share = settled.cpu_share;
        state.counters["capture_us_per_push"] = settled.push_us;
        state.counters["first_5s_capture_us_per_push"] = first.push_us;
        state.counters["first_5s_cpu_pct_of_one_core"] = first.cpu_share * 100;
        state.counters["clients"] = static_cast<double>(server.client_count());
        server.stop();
        close(pipe_fds[1]);
        waitpid(child, nullptr, 0);
        close(pipe_fds[0]);
    }
    state.counters["cpu_pct_of_one_core"] = cpu_share * 100;
}
BENCHMARK(BM_EncodeAndServeClients)->Arg(0)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
