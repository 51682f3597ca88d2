#pragma once
// The service types this system advertises and browses.
#include <string_view>

namespace tw {

inline constexpr std::string_view kSenderServiceType = "_Tidewhistler._udp.local.";
inline constexpr std::string_view kHubServiceType = "_Tidewhistler-hub._udp.local.";

}  // namespace tw
