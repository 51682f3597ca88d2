#include "sender/sender_options.hpp"

#include <cstdlib>

namespace tw {

const char* const kSenderUsage =
    "Valid options:\n"
    "  --hub <ip[:port]>      Use this hub (default: 127.0.0.1:4465)\n"
    "  --name <name>          Display name reported to the hub\n"
    "  --http-bind <ip>       Bind AAC HTTP stream to this address\n"
    "  --ffmpeg-libs <dir>    Override FFmpeg library search dir\n"
    "Positional args: [port] [sample_rate] [channels] [buffer_ms]\n";

SenderEnvironment read_sender_environment() {
    SenderEnvironment env;
    if (const char* v = std::getenv("TW_HUB")) env.hub = v;
    if (const char* v = std::getenv("TW_FFMPEG_LIBS")) env.ffmpeg_dir = v;
    return env;
}

long parse_long(const std::string& text) { return std::atol(text.c_str()); }

namespace {

// "--opt value" or "--opt=value"; advances i past a value taken from the next argument.
bool take_value(const std::vector<std::string>& args, size_t& i, const std::string& option, std::string& value) {
    const std::string& a = args[i];
    if (a == option && i + 1 < args.size()) {
        value = args[++i];
        return true;
    }
    const std::string prefix = option + "=";
    if (a.compare(0, prefix.size(), prefix) == 0) {
        value = a.substr(prefix.size());
        return true;
    }
    return false;
}

}  // namespace

SenderCommandLine parse_sender_command_line(const std::vector<std::string>& args, const SenderEnvironment& env) {
    SenderCommandLine out;
    for (const std::string& a : args) {
        if (a == "--version" || a == "-v") {
            out.command = SenderCommand::version;
            return out;
        }
    }
    SenderOptions& o = out.options;
    if (env.hub) {
        o.hub = *env.hub;
        o.hub_given = true;
    }
    if (env.ffmpeg_dir) o.ffmpeg_dir = *env.ffmpeg_dir;

    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (take_value(args, i, "--http-bind", o.http_bind) || take_value(args, i, "--name", o.name) ||
            take_value(args, i, "--ffmpeg-libs", o.ffmpeg_dir)) {
            continue;
        }
        if (take_value(args, i, "--hub", o.hub)) {
            o.hub_given = true;
            continue;
        }
        if (!a.empty() && a[0] == '-') {
            out.command = SenderCommand::unknown_option;
            out.bad_option = a;
            return out;
        }
        positional.push_back(a);
    }

    if (positional.size() > 0) {
        o.port_text = positional[0];
        o.port = static_cast<uint16_t>(static_cast<unsigned long>(parse_long(positional[0])) & 0xFFFF);
    }
    if (positional.size() > 1) o.sample_rate = static_cast<uint32_t>(parse_long(positional[1]));
    if (positional.size() > 2)
        o.channels = static_cast<uint8_t>(static_cast<unsigned long>(parse_long(positional[2])) & 0xFF);
    if (positional.size() > 3) {
        // Unsigned, so a negative value counts as huge and becomes 200.
        const unsigned long ms = static_cast<unsigned long>(parse_long(positional[3]));
        o.buffer_ms = ms < 2 ? 2u : (ms > 200 ? 200u : static_cast<uint32_t>(ms));
    }
    return out;
}

}  // namespace tw
