#include "common/console/stop_flag.hpp"

#include "common/platform/stop_signals.hpp"

namespace tw {

std::atomic<bool> g_running{true};

namespace {

void on_stop_signal(int) { g_running.store(false); }

}  // namespace

void clear_running_on_stop_signals() { platform::watch_stop_signals(on_stop_signal); }

}  // namespace tw
