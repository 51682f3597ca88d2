#pragma once
// The text tw_sender prints before its device picker.
#include <cstdint>
#include <string>

#include "common/protocol/default_ports.hpp"

namespace tw {

struct SenderBannerFacts {
    uint32_t buffer_ms = 20;
    std::string backend;
    std::string uuid;
    std::string name;
    std::string lan_address;
    uint16_t port = kDefaultStreamPort;
    std::string hub;  // empty: no hub line
    bool hub_via_mdns = false;
    bool hub_is_default = false;
};

// Title, identity, UDP stream and (when there is a hub) hub lines.
std::string sender_banner(const SenderBannerFacts& facts);

// The AAC line and the blank line after it. Loopback only when http_bind is
// exactly "127.0.0.1".
std::string aac_banner_line(bool ffmpeg_loaded, const std::string& http_bind, const std::string& lan_address,
                            uint16_t aac_port);

// The AAC server's port: the stream port + 1000, modulo 65536.
inline uint16_t aac_port_for(uint16_t stream_port) { return static_cast<uint16_t>(stream_port + 1000u); }

}  // namespace tw
