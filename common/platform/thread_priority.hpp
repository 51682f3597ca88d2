#pragma once
// Scheduling of the audio threads.

namespace tw::platform {

// Moves the calling thread (only it) to real-time FIFO
// scheduling at the lowest real-time priority, so audio keeps flowing while
// ordinary threads load the machine. Where the system does not allow it the
// thread stays as it was and false comes back; callers carry on regardless.
bool request_realtime_scheduling();

// Names the calling thread (at most 15 characters show) for ps/top and the benchmarks.
void name_this_thread(const char* name);

}  // namespace tw::platform
