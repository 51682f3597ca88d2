#pragma once
// One of the system's programs run as a child on a pseudo-terminal of its own,
// as a user would start it: the terminal is its controlling terminal and its
// standard input and output; standard error goes to a file. The test types on
// the master side; a thread keeps reading it, so the child never blocks on a
// full terminal, and gathers everything drawn. Inside the private network
// namespace only.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

class TerminalProgram {
public:
    // env: extra "NAME=value" entries, which replace inherited ones of the same name.
    TerminalProgram(const std::string& program, const std::vector<std::string>& args, const std::string& err_path,
                    const std::vector<std::string>& env = {});
    // Kills the process when it is still running.
    ~TerminalProgram();
    TerminalProgram(const TerminalProgram&) = delete;
    TerminalProgram& operator=(const TerminalProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void type(const std::string& bytes) const;
    void signal(int signal_number) const;
    // The exit code within timeout_ms, or -1 when it did not end (it is
    // killed then) or ended by a signal.
    int wait_exit(int timeout_ms);

    // Everything drawn on the terminal so far.
    std::string screen() const;
    // Waits up to timeout_ms until the terminal shows `text` after byte `from`;
    // the offset just past it, or std::string::npos.
    size_t wait_for_screen(const std::string& text, int timeout_ms, size_t from = 0) const;
    std::string err() const;
    bool wait_for_err(const std::string& text, int timeout_ms) const;

    // While held, nothing reads the terminal: once its buffer fills, the
    // child's writes block as on a stopped or slow terminal.
    void hold_output(bool held);

    // The terminal's mode flags now (termios c_lflag, c_iflag).
    unsigned long local_flags() const;
    unsigned long input_flags() const;

private:
    void read_loop();
    // Once the child has ended: waits until the screen holds all it wrote.
    void read_to_here();

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;  // kept open so the mode can be read after the child ends
    std::string err_path_;
    mutable std::mutex mutex_;
    std::string screen_;
    bool stop_ = false;
    bool held_ = false;
    std::thread reader_;
};

// Text as the terminal shows it: its output processing turns "\n" into "\r\n".
std::string on_screen(const std::string& text);

// The environment entry that hands a ThreadSanitizer build of a program the
// suite's libpulse suppressions (written into `dir`): TSAN_OPTIONS as this
// process has it, plus the suppressions file.
std::string child_tsan_options(const std::string& dir);

}  // namespace tw::test
