#include "common/platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>

#include "common/platform/thread_priority.hpp"

namespace tw::platform {

void watch_stop_signals(void (*on_stop)(int signal_number)) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
        std::signal(SIGINT, on_stop);
        std::signal(SIGTERM, on_stop);
        return;
    }
    // Detached: it waits for the whole life of the process.
    std::thread([stop, on_stop] {
        name_this_thread("tw-signals");
        for (;;) {
            int signal_number = 0;
            if (sigwait(&stop, &signal_number) == 0) on_stop(signal_number);
        }
    }).detach();
}

}  // namespace tw::platform
