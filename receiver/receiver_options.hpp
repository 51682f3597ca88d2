#pragma once
// The receiver's command line and the texts built from it, apart from any
// socket or terminal so they can be checked alone.
#include <cstdint>
#include <string>
#include <vector>

#include "common/protocol/default_ports.hpp"

namespace tw {

inline constexpr const char* kReceiverUsage =
    "Valid options:\n"
    "  --hub <ip[:port]>      Use this hub (default from $TW_HUB)\n"
    "  --name <name>          Display name reported to the hub\n"
    "Positional args: <sender_ip> [port] [buffer_ms] [prefill_ms]\n";

struct ReceiverOptions {
    std::string hub;        // ip[:port]; empty: no hub
    std::string name;       // empty: the host label
    std::string sender_ip;  // empty: ask the hub, else the picker
    uint16_t port = kDefaultStreamPort;
    uint32_t buffer_ms = 20;   // clamped to 2..200
    uint32_t prefill_ms = 50;  // clamped to 2..500
};

enum class ReceiverCommand { run, version, bad_option };

struct ReceiverCommandLine {
    ReceiverCommand command = ReceiverCommand::run;
    std::string bad_option;
    ReceiverOptions options;
};

// args without the program name; env_hub is TW_HUB (nullptr when unset).
ReceiverCommandLine parse_receiver_command_line(const std::vector<std::string>& args, const char* env_hub);

// A count from the command line as the C library's atol reads it, clamped to
// lo..hi; a negative or huge one counts as very large and becomes hi.
uint32_t clamp_ms_argument(const std::string& text, uint32_t lo, uint32_t hi);

struct BannerFacts {
    std::string sender_ip;
    uint16_t port = 0;
    uint32_t buffer_ms = 0, prefill_ms = 0;
    std::string backend, uuid, name, hub;
    bool sender_from_hub = false;
    bool hub_from_mdns = false;
};
std::string receiver_banner(const BannerFacts& facts);

}  // namespace tw
