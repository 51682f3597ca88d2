#pragma once
// The ports the programs use when none is given. The sender's AAC stream
// follows from its stream port (see aac_port_for).
#include <cstdint>

namespace tw {

inline constexpr uint16_t kDefaultStreamPort = 4464;   // a sender's UDP control socket
inline constexpr uint16_t kDefaultHubPort = 4465;      // the hub's UDP socket
inline constexpr uint16_t kDefaultHubHttpPort = 4466;  // the hub's web console

}  // namespace tw
