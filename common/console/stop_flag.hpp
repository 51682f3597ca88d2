#pragma once
// The running flag of the sender and the receiver: cleared by SIGINT/SIGTERM
// and by the q key; every wait of the program and each of its threads polls it.
#include <atomic>

namespace tw {

extern std::atomic<bool> g_running;

// From now on SIGINT and SIGTERM clear g_running. Once, before any other
// thread starts (see platform::watch_stop_signals).
void clear_running_on_stop_signals();

}  // namespace tw
