#pragma once
// Feeds a pipe source of the suite's sound server with the pattern of
// pattern_sender.hpp at the pace of real time, so a real tw_sender capturing
// that source streams audio whose every frame names its sender and its place.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tw::test {

class PatternFeed {
public:
    // fifo: the pipe source's file (PulseServer::path of its name); stereo.
    PatternFeed(const std::string& fifo, int tag);
    ~PatternFeed();
    PatternFeed(const PatternFeed&) = delete;
    PatternFeed& operator=(const PatternFeed&) = delete;

    bool ok() const { return fd_ >= 0; }

private:
    void run();

    const int tag_;
    int fd_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace tw::test
