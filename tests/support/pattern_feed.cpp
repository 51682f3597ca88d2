#include "tests/support/pattern_feed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "tests/support/pattern_sender.hpp"

namespace tw::test {
namespace {

// 10 ms of stereo: one write stays below PIPE_BUF, so the source never reads half a frame.
constexpr int kChunkFrames = 480;

}  // namespace

PatternFeed::PatternFeed(const std::string& fifo, int tag) : tag_(tag) {
    // The pipe source holds its FIFO open itself, so this open does not wait for a reader.
    fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

PatternFeed::~PatternFeed() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void PatternFeed::run() {
    using Clock = std::chrono::steady_clock;
    const auto chunk = std::chrono::microseconds(int64_t{kChunkFrames} * 1000000 / 48000);
    std::vector<int16_t> samples(size_t{kChunkFrames} * 2);
    int64_t frame = 0;
    auto next = Clock::now();
    while (running_.load()) {
        for (int f = 0; f < kChunkFrames; ++f, ++frame) {
            samples[2 * size_t(f)] = pattern_left(tag_, frame);
            samples[2 * size_t(f) + 1] = static_cast<int16_t>(-samples[2 * size_t(f)]);
        }
        // A full pipe (its reader stalled) is waited out, never skipped: a
        // hole in the pattern would look like a gap in what plays.
        for (;;) {
            const ssize_t n = write(fd_, samples.data(), samples.size() * 2);
            if (n == static_cast<ssize_t>(samples.size() * 2)) break;
            if (n >= 0 || (errno != EAGAIN && errno != EINTR) || !running_.load()) return;
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 50);
        }
        next += chunk;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace tw::test
