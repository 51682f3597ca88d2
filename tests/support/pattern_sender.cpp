#include "tests/support/pattern_sender.hpp"

#include <chrono>

#include "common/protocol/datagrams.hpp"

namespace tw::test {
namespace {

constexpr int kChunkFrames = 480;

int pattern_tag(int16_t left) { return left > 1000 ? left / 1000 : 0; }

bool follows(int16_t prev_left, int16_t left) {
    const int tag = pattern_tag(prev_left);
    if (tag == 0 || pattern_tag(left) != tag) return false;
    const int p = prev_left - tag * 1000 - 1, n = left - tag * 1000 - 1;
    return n == (p + 1) % kPatternPeriod;
}

}  // namespace

int16_t pattern_left(int tag, int64_t frame) { return static_cast<int16_t>(tag * 1000 + frame % kPatternPeriod + 1); }

PatternSender::PatternSender(int tag, uint32_t rate, uint8_t channels, uint16_t port)
    : tag_(tag), channels_(channels), server_(port, rate, channels) {
    bound_ = server_.bind_control_socket() && server_.bind_audio_socket();
    server_.set_status(&view_);
    if (!bound_) return;
    control_ = std::thread([this] { server_.serve_subscribers(running_); });
    feeder_ = std::thread([this] { feed(); });
}

PatternSender::~PatternSender() {
    if (reporter_) reporter_->stop();
    running_ = false;
    if (feeder_.joinable()) feeder_.join();
    if (control_.joinable()) control_.join();
}

bool PatternSender::report_to(const std::string& hub_ip, uint16_t hub_port, const std::string& uuid,
                              const std::string& name) {
    reporter_ = std::make_unique<HubReporter>();
    reporter_->set_devices({{"Pattern", channels_, true}}, [] { return 0; });
    const uint32_t rate = server_.sample_rate();
    const uint8_t channels = channels_;
    return reporter_->start({.hub_ip = hub_ip,
                             .hub_port = hub_port,
                             .role = kRoleSender,
                             .uuid = uuid,
                             .hostname = "pattern-host",
                             .name = name,
                             .port = server_.port(),
                             .snapshot_fn =
                                 [rate, channels] {
                                     HubStatusSnapshot s;
                                     s.role = kRoleSender;
                                     s.state = 2;
                                     s.sample_rate = rate;
                                     s.channels = channels;
                                     return s;
                                 },
                             .packet_fn = nullptr});
}

void PatternSender::feed() {
    using Clock = std::chrono::steady_clock;
    const auto chunk = std::chrono::microseconds(int64_t{kChunkFrames} * 1000000 / server_.sample_rate());
    std::vector<int16_t> samples(size_t{kChunkFrames} * channels_);
    int64_t frame = 0;
    auto next = Clock::now();
    while (running_.load()) {
        for (int f = 0; f < kChunkFrames; ++f, ++frame) {
            const int16_t left = pattern_left(tag_, frame);
            for (uint8_t c = 0; c < channels_; ++c)
                samples[size_t(f) * channels_ + c] = c % 2 == 0 ? left : static_cast<int16_t>(-left);
        }
        server_.push_samples(samples.data(), static_cast<int>(samples.size()));
        next += chunk;
        std::this_thread::sleep_until(next);
    }
}

PatternRun find_pattern_run(const std::vector<int16_t>& s, size_t from) {
    const size_t frames = s.size() / 2;
    PatternRun run;
    for (size_t f = from; f < frames; ++f) {
        if (pattern_tag(s[2 * f]) == 0 || s[2 * f + 1] != -s[2 * f]) continue;
        run.tag = pattern_tag(s[2 * f]);
        run.first = f;
        size_t g = f + 1;
        while (g < frames && follows(s[2 * (g - 1)], s[2 * g]) && s[2 * g + 1] == -s[2 * g]) ++g;
        run.frames = g - f;
        return run;
    }
    return run;
}

bool silent(const std::vector<int16_t>& s, size_t from, size_t to) {
    for (size_t i = 2 * from; i < 2 * to && i < s.size(); ++i)
        if (s[i] != 0) return false;
    return to * 2 <= s.size();
}

}  // namespace tw::test
