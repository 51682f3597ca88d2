#pragma once
// One of the system's programs run as a child process, its standard output
// and error going to files, for whole-program tests (inside the private
// network namespace only).
#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::test {

class ProgramProcess {
public:
    // Starts `program` with `args`; its output goes to out_path and err_path.
    ProgramProcess(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
                   const std::string& err_path);
    // Kills the process when it is still running.
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    bool started() const { return pid_ > 0; }
    void signal(int signal_number) const;
    // Waits up to timeout_ms for the exit; the exit code, or -1 when it did not
    // end (it is killed then) or ended by a signal.
    int wait_exit(int timeout_ms);
    std::string out() const;
    std::string err() const;
    // Waits up to timeout_ms until standard output holds `text`.
    bool wait_for_output(const std::string& text, int timeout_ms) const;

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
};

// Waits up to timeout_ms for child `pid` to end, killing it when it does not;
// pid is then -1. The exit code, or -1 when killed or ended by a signal.
int wait_child_exit(pid_t& pid, int timeout_ms);

// Runs `program` to its end (bounded by timeout_ms); its exit code and output.
struct ProgramRun {
    int exit_code = -1;
    std::string out, err;
};
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                       int timeout_ms = 10000);

}  // namespace tw::test
