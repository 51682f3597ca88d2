#include "sender/sender_banner.hpp"

#include <cstdio>

#include "common/text/terminal_text.hpp"
#include "common/version.hpp"

namespace tw {

namespace {

std::string formatted(const char* format, auto... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), format, args...);
    s.resize(static_cast<size_t>(n));
    return s;
}

}  // namespace

std::string sender_banner(const SenderBannerFacts& f) {
    std::string s = formatted("\n\x1b[1mTidewhistler Sender\x1b[0m \x1b[2mv%s\x1b[0m  |  buffer %ums  |  %s\n",
                              TW_VERSION, f.buffer_ms, f.backend.c_str());
    s += formatted("  Identity    : \x1b[2m%s\x1b[0m  (\x1b[1m%s\x1b[0m)\n", terminal_safe(f.uuid).c_str(),
                   terminal_safe(f.name).c_str());
    s += formatted("  UDP stream  : \x1b[1;36m%s:%u\x1b[0m\n", f.lan_address.c_str(), static_cast<unsigned>(f.port));
    if (!f.hub.empty()) {
        const char* suffix = f.hub_via_mdns     ? "  \x1b[2m(via mDNS)\x1b[0m"
                             : f.hub_is_default ? "  \x1b[2m(default; pass --hub <ip> for a LAN hub)\x1b[0m"
                                                : "";
        s += formatted("  Hub         : \x1b[1;36m%s\x1b[0m%s\n", terminal_safe(f.hub).c_str(), suffix);
    }
    return s;
}

std::string aac_banner_line(bool ffmpeg_loaded, const std::string& http_bind, const std::string& lan_address,
                            uint16_t aac_port) {
    if (!ffmpeg_loaded) {
        return "  AAC stream  : \x1b[2mdisabled \xE2\x80\x94 FFmpeg not found\x1b[0m  "
               "\x1b[2m(apt install ffmpeg, then press 'f')\x1b[0m\n\n";
    }
    const bool loopback = http_bind == "127.0.0.1";
    std::string s = formatted("  AAC stream  : \x1b[1;36mhttp://%s:%u/stream.aac\x1b[0m",
                              loopback ? "127.0.0.1" : lan_address.c_str(), static_cast<unsigned>(aac_port));
    if (loopback) s += "  \x1b[2m(loopback only)\x1b[0m";
    return s + "\n\n";
}

}  // namespace tw
