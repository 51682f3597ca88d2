#pragma once
// tw_receiver from start to stop.
#include <atomic>

namespace tw {

namespace receiver {
// Cleared by SIGINT/SIGTERM and by q; every wait and the receive and
// keepalive threads poll it.
extern std::atomic<bool> g_running;
void on_stop_signal(int signal_number);
}  // namespace receiver

// Exit code: 0 after --version, a quit or a stop signal; 1 when start-up
// fails; 2 for an unknown option.
int receiver_main(int argc, char** argv);

}  // namespace tw
