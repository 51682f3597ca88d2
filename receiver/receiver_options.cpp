#include "receiver/receiver_options.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/text/terminal_text.hpp"
#include "common/version.hpp"

namespace tw {
namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

uint16_t port_argument(const std::string& text) { return static_cast<uint16_t>(std::atol(text.c_str())); }

}  // namespace

uint32_t clamp_ms_argument(const std::string& text, uint32_t lo, uint32_t hi) {
    const long v = std::atol(text.c_str());
    if (v < 0 || static_cast<unsigned long>(v) > hi) return hi;
    return static_cast<uint32_t>(v) < lo ? lo : static_cast<uint32_t>(v);
}

ReceiverCommandLine parse_receiver_command_line(const std::vector<std::string>& args, const char* env_hub) {
    ReceiverCommandLine cl;
    for (const std::string& a : args) {
        if (a == "--version" || a == "-v") {
            cl.command = ReceiverCommand::version;
            return cl;
        }
    }
    ReceiverOptions& o = cl.options;
    if (env_hub) o.hub = env_hub;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--name" && i + 1 < args.size()) {
            o.name = args[++i];
        } else if (starts_with(a, "--name=")) {
            o.name = a.substr(7);
        } else if (a == "--hub" && i + 1 < args.size()) {
            o.hub = args[++i];
        } else if (starts_with(a, "--hub=")) {
            o.hub = a.substr(6);
        } else if (starts_with(a, "-")) {
            cl.command = ReceiverCommand::bad_option;
            cl.bad_option = a;
            return cl;
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() > 0) o.sender_ip = positional[0];
    if (positional.size() > 1) o.port = port_argument(positional[1]);
    o.buffer_ms = clamp_ms_argument(positional.size() > 2 ? positional[2] : "20", 2, 200);
    o.prefill_ms = clamp_ms_argument(positional.size() > 3 ? positional[3] : "50", 2, 500);
    return cl;
}

std::string receiver_banner(const BannerFacts& f) {
    std::string out;
    char line[512];
    std::snprintf(
        line, sizeof line,
        "\n\x1b[1mTidewhistler Receiver\x1b[0m \x1b[2mv%s\x1b[0m  ->  %s:%u  |  buffer %ums  prefill %ums  |  %s\n",
        TW_VERSION, terminal_safe(f.sender_ip).c_str(), unsigned{f.port}, unsigned{f.buffer_ms}, unsigned{f.prefill_ms},
        f.backend.c_str());
    out += line;
    out +=
        "  Identity    : \x1b[2m" + terminal_safe(f.uuid) + "\x1b[0m  (\x1b[1m" + terminal_safe(f.name) + "\x1b[0m)\n";
    if (!f.hub.empty()) {
        out += "  Hub         : \x1b[1;36m" + terminal_safe(f.hub) + "\x1b[0m";
        if (f.sender_from_hub)
            out += "  \x1b[2m(target via hub)\x1b[0m";
        else if (f.hub_from_mdns)
            out += "  \x1b[2m(via mDNS)\x1b[0m";
        out += "\n";
    }
    out += "\n";
    return out;
}

}  // namespace tw
