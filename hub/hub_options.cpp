#include "hub/hub_options.hpp"

#include <cstdint>
#include <limits>

namespace tw {

const char* const kHubUsage =
    "Usage: tw_hub [--udp-port N] [--http-port N] [--http-bind IP]\n"
    "              [--config PATH] [--web-dir DIR]\n"
    "Defaults: --udp-port 4465 --http-port 4466 --http-bind 0.0.0.0\n"
    "Config defaults to <bindir>/tide_whistle_hub.json.\n"
    "Web dir defaults to <bindir>/web/. If absent, uses embedded UI.\n";

uint16_t parse_port_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // A value past the 32-bit range is held at its end, as a 32-bit long
    // conversion does, so every huge number reads the same on every platform.
    const int64_t limit =
        negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min()) : std::numeric_limits<int32_t>::max();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;
    }
    if (negative) value = -value;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xFFFF);
}

HubCommandLine parse_hub_command_line(const std::vector<std::string>& args) {
    HubCommandLine out;
    // A separate first pass, so the version request wins even after a bad argument or in the place
    // of an option's value.
    for (const std::string& a : args) {
        if (a == "--version" || a == "-v") {
            out.command = HubCommand::version;
            return out;
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that comes last has no value, matches no branch below and ends as a bad
        // argument.
        const bool has_value = i + 1 < args.size();
        if (has_value && a == "--udp-port") {
            out.options.udp_port = parse_port_number(args[++i]);
        } else if (has_value && a == "--http-port") {
            out.options.http_port = parse_port_number(args[++i]);
        } else if (has_value && a == "--http-bind") {
            out.options.http_bind = args[++i];
        } else if (has_value && a == "--config") {
            out.options.config_path = args[++i];
        } else if (has_value && a == "--web-dir") {
            out.options.web_dir = args[++i];
        } else if (a == "--help" || a == "-h") {
            out.command = HubCommand::help;
            return out;
        } else {
            out.command = HubCommand::bad_argument;
            out.bad_argument = a;
            return out;
        }
    }
    return out;
}

}  // namespace tw
