#pragma once
// tw_hub from start to stop.
#include <atomic>

namespace tw {

namespace hub {
// Cleared by SIGINT/SIGTERM (and by a failed HTTP start); the wait loop and the
// UDP and expiry threads poll it.
extern std::atomic<bool> g_running;
void on_stop_signal(int signal_number);
}  // namespace hub

// Exit code: 0 after a stop signal, --help or --version; 1 when the UDP
// socket or the HTTP server cannot be started; 2 for an unknown argument.
int hub_main(int argc, char** argv);

}  // namespace tw
