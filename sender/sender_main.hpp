#pragma once
// tw_sender from start to stop.
#include <atomic>

namespace tw {

namespace sender {
// Cleared by SIGINT/SIGTERM and by the q key.
extern std::atomic<bool> g_running;
void on_stop_signal(int signal_number);
}  // namespace sender

// Exit code: 0 for --version, a cancelled picker and a normal stop; 1 for a
// start-up failure; 2 for an unknown option.
int sender_main(int argc, char** argv);

}  // namespace tw
