#pragma once
// tw_sender's command line and environment, read into one record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol/default_ports.hpp"

namespace tw {

struct SenderOptions {
    std::string hub;  // "ip[:port]"; empty with hub_given: no hub
    bool hub_given = false;
    std::string name;                // empty: the host label
    std::string http_bind;           // empty: all interfaces
    std::string ffmpeg_dir;          // empty: not configured
    // As given, for the message that refuses port 0.
    std::string port_text = std::to_string(kDefaultStreamPort);
    uint16_t port = kDefaultStreamPort;
    uint32_t sample_rate = 48000;
    uint8_t channels = 2;
    uint32_t buffer_ms = 20;
};

enum class SenderCommand { run, version, unknown_option };

struct SenderCommandLine {
    SenderCommand command = SenderCommand::run;
    SenderOptions options;
    std::string bad_option;  // unknown_option: the argument that ended the walk
};

// The environment values the sender reads; nothing when unset.
struct SenderEnvironment {
    std::optional<std::string> hub;         // TW_HUB
    std::optional<std::string> ffmpeg_dir;  // TW_FFMPEG_LIBS
};
SenderEnvironment read_sender_environment();

// The arguments after the program name. "--version"/"-v" anywhere wins.
SenderCommandLine parse_sender_command_line(const std::vector<std::string>& args, const SenderEnvironment& env);

// The C library's atol on a 64-bit long: blanks, one sign, leading digits.
long parse_long(const std::string& text);

extern const char* const kSenderUsage;

}  // namespace tw
