#pragma once
// The interactive choice of a sender when neither the command line nor the
// hub names one: browse by mDNS, list what answered, read a number.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/console/raw_input.hpp"
#include "common/mdns/mdns_browser.hpp"

namespace tw {

struct PickedSender {
    std::string ip;  // empty: no choice (q, a stop signal or the end of input)
    uint16_t port = 0;
    // Standard input ended before a choice: nothing more can be typed.
    bool input_ended = false;
};

struct SenderPickerIo {
    std::function<std::vector<MdnsPeer>(int timeout_ms)> browse = browse_senders;
    std::function<void(int ms)> sleep_ms;  // empty: really sleep
    std::FILE* out = stdout;
};

inline constexpr int kPickerBrowseMs = 2000;

// Runs until a choice, q or a cleared `running`.
PickedSender discover_sender(std::atomic<bool>& running, const SenderPickerIo& io = {});

// Puts back the input mode the guard saved (if it did) and hands out the result.
PickedSender finish_discovery(const ConsoleInputGuard& guard, PickedSender result);

}  // namespace tw
