#pragma once
// Taking SIGINT and SIGTERM on a thread of their own.

namespace tw::platform {

// Blocks SIGINT and SIGTERM in the calling thread and starts a thread
// ("tw-signals") that waits for them and calls on_stop with the signal number.
// An asynchronous handler can be delayed or lost by a runtime that wraps
// delivery (as the thread sanitizer does), and a stop then left the program
// running. Call it once, before any other thread starts, so every later
// thread inherits the mask: a thread that left them unblocked could take a
// signal the waiting thread never sees. Where the mask cannot be set,
// on_stop is installed as an ordinary handler instead and must then be safe
// to run inside one.
void watch_stop_signals(void (*on_stop)(int signal_number));

}  // namespace tw::platform
