#pragma once
#include <string>

namespace tw {

// The computer name as shown to users and sent to the hub: one trailing
// ".local" removed; "unknown-host" when there is no name.
std::string host_label();
std::string host_label_for(const std::string& computer_name);

}  // namespace tw
