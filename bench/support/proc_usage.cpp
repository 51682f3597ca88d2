#include "bench/support/proc_usage.hpp"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace tw::bench {

double stat_cpu_seconds(const std::string& stat_path) {
    const std::string text = tw::test::read_file(stat_path).value_or("");
    // The command name in parentheses may hold spaces: fields count from its end.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

TaskUsage read_task(const std::string& task_dir) {
    TaskUsage t;
    t.name = tw::test::read_file(task_dir + "/comm").value_or("");
    t.name.erase(t.name.find_last_not_of('\n') + 1);
    t.cpu_seconds = stat_cpu_seconds(task_dir + "/stat");
    // Run time (ns), time waiting to run (ns), times run.
    std::istringstream schedstat(tw::test::read_file(task_dir + "/schedstat").value_or(""));
    double run_ns = 0, wait_ns = 0, slices = 0;
    if (schedstat >> run_ns >> wait_ns >> slices) {
        t.run_seconds = run_ns / 1e9;
        t.slices = slices;
    }
    return t;
}

std::map<int, TaskUsage> process_tasks(pid_t pid) {
    std::map<int, TaskUsage> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out[std::stoi(task.path().filename().string())] = read_task(task.path().string());
    return out;
}

int find_task(const std::map<int, TaskUsage>& tasks, const std::string& name) {
    for (const auto& [tid, t] : tasks)
        if (t.name == name) return tid;
    return -1;
}

}  // namespace tw::bench
