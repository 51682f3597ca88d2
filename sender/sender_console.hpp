#pragma once
// tw_sender's full-screen console: a redraw every 100 ms, one key per tick,
// the device switch the hub asked for, and the 'f' key's late FFmpeg load.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/console/key_action.hpp"
#include "common/console/key_decoder.hpp"
#include "common/reporter/hub_reporter.hpp"
#include "sender/aac_start.hpp"
#include "sender/sender_session.hpp"

namespace tw {

inline constexpr int kConsoleTickMs = 100;

// What a key asks of the loop: quit, a device step or the FFmpeg load.
// Enter and u lock and unlock `locked` in place and ask nothing more.
KeyAction sender_key_action(const Key& key, bool& locked, bool ffmpeg_loaded);

// The console title: receivers or the stream port waited on, then the AAC
// clients; cut to `size` bytes like snprintf.
void format_status_title(char* out, size_t size, unsigned receivers, uint16_t port, size_t aac_clients);
// The same from the stream server's counts as they are now.
void format_status_title(char* out, size_t size, const StreamServer& stream);

// One whole redraw: cursor home, the status view with its title made anew,
// then the locked device line or the device list. Built in memory and
// written at once.
std::string render_sender_frame(SenderSession& session, bool locked);

// Runs until session.running is cleared. reporter may be null (no hub).
void run_sender_console(SenderSession& session, AacSettings& aac, HubReporter* reporter);

}  // namespace tw
