#pragma once
// One AAC client reading a sender's stream on 127.0.0.1 for as long as it lives.
#include <atomic>
#include <cstdint>
#include <thread>

namespace tw::bench {

class AacListener {
public:
    explicit AacListener(uint16_t aac_port);
    ~AacListener();
    AacListener(const AacListener&) = delete;
    AacListener& operator=(const AacListener&) = delete;
    uint64_t bytes() const { return bytes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

}  // namespace tw::bench
