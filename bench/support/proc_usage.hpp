#pragma once
// What a process or thread has cost so far, read from /proc.
#include <sys/types.h>

#include <map>
#include <string>

namespace tw::bench {

// utime + stime in seconds from a stat file of /proc (a process's or a
// thread's); -1 when it cannot be read.
double stat_cpu_seconds(const std::string& stat_path);

// CPU seconds (user and system) that a process has used so far.
double process_cpu_seconds(pid_t pid);

// One thread as /proc shows it; -1 for what cannot be read (a thread that
// ended while it was read).
struct TaskUsage {
    std::string name;          // its comm
    double cpu_seconds = -1;   // utime + stime from its stat: whole clock ticks
    double run_seconds = -1;   // run time from its schedstat: exact
    double slices = -1;        // times it was put on a CPU, from its schedstat
};

// The thread in a folder /proc/<pid>/task/<tid>.
TaskUsage read_task(const std::string& task_dir);

// Every thread of a process, by thread id; empty when the process is gone.
std::map<int, TaskUsage> process_tasks(pid_t pid);

// The id of the first thread with that name, -1 when there is none.
int find_task(const std::map<int, TaskUsage>& tasks, const std::string& name);

}  // namespace tw::bench
