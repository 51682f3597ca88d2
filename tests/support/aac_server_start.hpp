#pragma once
// Starting the AAC stream server in tests: it refuses port 0 (a port of the
// system's choosing), so a free port is looked for first.
#include <cstdint>
#include <string>

namespace tw {
class AacHttpServer;
}  // namespace tw

namespace tw::test {

// A TCP port of `ip` ("" for every address) that nothing is bound to right
// now; 0 when none could be had.
uint16_t unused_tcp_port(const std::string& ip = "127.0.0.1");

// Starts `server` on a free port of `bind`, trying again when another test
// took the port between the look and the start; the port, or 0 when it never
// started.
uint16_t start_on_a_free_port(AacHttpServer& server, uint32_t rate = 48000, uint8_t channels = 2,
                              const std::string& bind = "127.0.0.1");

}  // namespace tw::test
