#pragma once
// tw_sender's full-screen console: a redraw every 100 ms, one key per tick,
// the device switch the hub asked for, and the late FFmpeg load.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/console/key_action.hpp"
#include "common/console/key_decoder.hpp"
#include "common/reporter/hub_reporter.hpp"
#include "sender/sender_session.hpp"

namespace tw {

inline constexpr int kConsoleTickMs = 100;

// What a key asks of the loop: quit, a device step or the FFmpeg load.
// Enter and u lock and unlock `locked` in place and ask nothing more.
KeyAction sender_key_action(const Key& key, bool& locked, bool ffmpeg_loaded);

// One whole redraw: cursor home, the status view (drawn under the stream
// server's status lock), then the locked device line or the device list.
// Built in memory so that a terminal that blocks never holds the lock.
std::string render_sender_frame(SenderSession& session, bool locked);

// What the late FFmpeg load needs to start an AAC server.
struct AacSettings {
    bool ffmpeg_loaded = false;
    std::string ffmpeg_dir;
    std::string http_bind;
    uint16_t port = 0;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

// Runs until session.running is cleared. reporter may be null (no hub).
void run_sender_console(SenderSession& session, AacSettings& aac, HubReporter* reporter);

}  // namespace tw
