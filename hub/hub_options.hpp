#pragma once
// tw_hub's command line.
#include <cstdint>
#include <string>
#include <vector>

#include "common/protocol/default_ports.hpp"

namespace tw {

struct HubOptions {
    uint16_t udp_port = kDefaultHubPort;
    uint16_t http_port = kDefaultHubHttpPort;
    std::string http_bind;    // empty: all interfaces
    std::string config_path;  // empty: the default beside the executable
    std::string web_dir;      // empty: the default beside the executable
};

enum class HubCommand { run, version, help, bad_argument };

struct HubCommandLine {
    HubCommand command = HubCommand::run;
    HubOptions options;
    std::string bad_argument;  // the argument that ended the walk (bad_argument)
};

// The arguments after the program name. "--version"/"-v" anywhere wins; an
// option with a value takes the next argument whatever it looks like.
HubCommandLine parse_hub_command_line(const std::vector<std::string>& args);

// A port number as the C library's atoi reads it (blanks, one sign, digits up
// to the first other character, 0 without digits), cut to its low 16 bits.
uint16_t parse_port_number(const std::string& text);

extern const char* const kHubUsage;

}  // namespace tw
