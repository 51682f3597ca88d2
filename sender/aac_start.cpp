#include "sender/aac_start.hpp"

#include <cstdio>
#include <memory>

#include "sender/aac/aac_http_server.hpp"
#include "sender/aac/ffmpeg_loader.hpp"

namespace tw {

bool start_aac_server(const AacSettings& aac, StreamServer& stream) {
    auto server = std::make_unique<AacHttpServer>();
    if (!server->start(aac.port, aac.sample_rate, aac.channels, aac.http_bind)) return false;
    // Handed over only once started: the capture and control threads never
    // see a server that failed or is going away.
    stream.set_aac_server(std::move(server));
    return true;
}

void load_ffmpeg_late(AacSettings& aac, StreamServer& stream, HubReporter* reporter) {
    if (!load_ffmpeg(aac.ffmpeg_dir)) {
        std::fputs("\n[ffmpeg] still not found \xE2\x80\x94 install FFmpeg and try again\n", stderr);
        return;
    }
    aac.ffmpeg_loaded = true;
    if (!start_aac_server(aac, stream)) {
        std::fprintf(stderr, "\n[ffmpeg] loaded but HTTP server failed to bind on port %u\n",
                     static_cast<unsigned>(aac.port));
        return;
    }
    std::fprintf(stderr, "\n[ffmpeg] loaded; AAC HTTP stream now live at port %u\n", static_cast<unsigned>(aac.port));
    if (reporter) reporter->aac_available.store(true);
}

}  // namespace tw
