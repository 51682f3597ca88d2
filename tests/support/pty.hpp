#pragma once
// A pseudo-terminal that stands in for the console: while it lives, the
// process's standard input (and, when asked, standard output) is its slave
// side, and the test types on and reads from the master side.
#include <string>

namespace tw::test {

class PseudoTerminal {
public:
    explicit PseudoTerminal(bool also_stdout = false);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return master_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    // Writes bytes as if typed.
    void type(const std::string& bytes);
    // Reads what the slave side printed, waiting up to timeout_ms for the first byte.
    std::string read_output(int timeout_ms = 200);
    // The slave's current local-mode flags (termios c_lflag).
    unsigned long local_flags() const;
    // The slave's current output-processing flags (termios c_oflag).
    unsigned long output_flags() const;
    // The slave's current input-processing flags (termios c_iflag).
    unsigned long input_flags() const;
    // Waits up to timeout_ms until typed input is readable on the slave side.
    bool input_ready(int timeout_ms = 1000) const;
    // Closes the master side: the slave then reads end of file / hang-up.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    int saved_stdin_ = -1;
    int saved_stdout_ = -1;
};

}  // namespace tw::test
