#pragma once
// One of the system's programs run as a child on a pseudo-terminal of its own
// (its controlling terminal, standard input and output), standard error to a
// file: the test types keys and reads the screen. Inside the private network
// namespace only.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

class TerminalProgram {
public:
    // env: "NAME=value" entries added to (or replacing those of) this process's environment.
    TerminalProgram(const std::string& program, const std::vector<std::string>& args, const std::string& err_path,
                    const std::vector<std::string>& env = {});
    // Kills the process when it still runs.
    ~TerminalProgram();
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void type(const std::string& bytes) const;
    void signal(int signal_number) const;
    // The exit code within timeout_ms, or -1 (then it is killed) or when a signal ended it.
    int wait_exit(int timeout_ms);

    // Everything the program wrote to the terminal so far.
    std::string screen() const;
    // Waits until the screen, from byte `from` on, holds `text`; returns the
    // offset just past it, or npos.
    size_t wait_for_screen(const std::string& text, int timeout_ms, size_t from = 0) const;
    std::string err() const;
    bool wait_for_err(const std::string& text, int timeout_ms) const;

    // The terminal's local-mode and input flags now, and as they were before the start.
    unsigned long local_flags() const;
    unsigned long input_flags() const;
    unsigned long initial_local_flags() const { return initial_lflag_; }
    unsigned long initial_input_flags() const { return initial_iflag_; }

private:
    void read_loop();

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    unsigned long initial_lflag_ = 0, initial_iflag_ = 0;
    std::string err_path_;
    mutable std::mutex mutex_;
    std::string screen_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};

// TSAN_OPTIONS for a child that uses the sound server library: the options of
// this process plus the suppressions the suite's own audio tests use, written
// to a file in `dir`. Harmless in builds without ThreadSanitizer.
std::string child_tsan_options(const std::string& dir);

}  // namespace tw::test
