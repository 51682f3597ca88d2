#pragma once
// Starting the AAC HTTP server: at start-up when FFmpeg was found, or later
// from the console once the user has installed it.
#include <cstdint>
#include <string>

#include "common/reporter/hub_reporter.hpp"
#include "sender/stream_server.hpp"

namespace tw {

// What an AAC server needs to start, and whether FFmpeg is loaded.
struct AacSettings {
    bool ffmpeg_loaded = false;
    std::string ffmpeg_dir;
    std::string http_bind;
    uint16_t port = 0;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

// Starts a server on aac.port and hands it to the stream server, which feeds
// it from then on. False when it could not bind.
bool start_aac_server(const AacSettings& aac, StreamServer& stream);

// The 'f' key: loads FFmpeg, starts the server and tells the hub (reporter
// may be null), with a line on stderr for each outcome.
void load_ffmpeg_late(AacSettings& aac, StreamServer& stream, HubReporter* reporter);

}  // namespace tw
