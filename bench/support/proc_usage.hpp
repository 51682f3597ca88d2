#pragma once
// What a process or thread has cost so far, read from /proc.
#include <sys/types.h>

#include <string>

namespace tw::bench {

// utime + stime in seconds from a stat file of /proc (a process's or a
// thread's); -1 when it cannot be read.
double stat_cpu_seconds(const std::string& stat_path);

// CPU seconds (user and system) that a process has used so far.
double process_cpu_seconds(pid_t pid);

}  // namespace tw::bench
