#pragma once
// A sender on the test's side: the project's stream server on real sockets,
// fed at the pace of real time with a pattern whose every frame names its
// sender and its place, so what a sink plays can be checked sample by sample.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/reporter/hub_reporter.hpp"
#include "common/status_view.hpp"
#include "sender/stream_server.hpp"

namespace tw::test {

inline constexpr int kPatternPeriod = 997;

// Frame n of sender `tag` (1..9): left tag*1000 + n mod 997 + 1, right its negative.
int16_t pattern_left(int tag, int64_t frame);

class PatternSender {
public:
    PatternSender(int tag, uint32_t rate = 48000, uint8_t channels = 2, uint16_t port = 0);
    ~PatternSender();
    PatternSender(const PatternSender&) = delete;
    PatternSender& operator=(const PatternSender&) = delete;

    bool ok() const { return bound_; }
    uint16_t port() const { return server_.port(); }
    int subscribers() const { return server_.subscriber_count(); }
    // Registers with a hub as a sender of this stream port.
    bool report_to(const std::string& hub_ip, uint16_t hub_port, const std::string& uuid, const std::string& name);

private:
    void feed();

    const int tag_;
    const uint8_t channels_;
    StatusView view_;
    StreamServer server_;
    bool bound_ = false;
    std::atomic<bool> running_{true};
    std::thread control_, feeder_;
    std::unique_ptr<HubReporter> reporter_;
};

struct PatternRun {
    int tag = 0;        // the sender heard; 0: nothing but silence
    size_t first = 0;   // frame of the recording where it starts
    size_t frames = 0;  // frames in a row that follow the pattern without a gap
};
// The first stretch of pattern frames in an interleaved stereo recording from `from` on.
PatternRun find_pattern_run(const std::vector<int16_t>& stereo, size_t from);
// True when frames [from, to) of the recording are all zero.
bool silent(const std::vector<int16_t>& stereo, size_t from, size_t to);

}  // namespace tw::test
