#include "tests/support/terminal_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/program_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tw::test {
namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace

TerminalProgram::TerminalProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& err_path, const std::vector<std::string>& env)
    : err_path_(err_path) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = 120;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        master_ = slave_ = -1;
        return;
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = merged_environment(env);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, STDIN_FILENO);
        dup2(slave_, STDOUT_FILENO);
        if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
        // The test's own descriptors stay behind; the three above remain.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (err_fd >= 0) close(err_fd);
    if (pid < 0) return;
    pid_ = pid;
    reader_ = std::thread([this] { read_loop(); });
}

TerminalProgram::~TerminalProgram() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void TerminalProgram::read_loop() {
    for (;;) {
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            held = held_;
        }
        if (held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        screen_.append(buf, static_cast<size_t>(n));
    }
}

void TerminalProgram::hold_output(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
}

void TerminalProgram::type(const std::string& bytes) const {
    if (master_ < 0) return;
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
}

void TerminalProgram::signal(int signal_number) const {
    if (pid_ > 0) kill(pid_, signal_number);
}

int TerminalProgram::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    const int code = wait_child_exit(pid_, timeout_ms);
    read_to_here();
    return code;
}

void TerminalProgram::read_to_here() {
    // What the child drew last may still be on its way through the terminal.
    // A mark written behind it on the same side comes out after all of it.
    static const std::string kMark = "\x01tw-end-of-output\x02";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_) return;  // nothing reads it
    }
    if (slave_ < 0 || write(slave_, kMark.data(), kMark.size()) != static_cast<ssize_t>(kMark.size())) return;
    wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t at = screen_.find(kMark);
            if (at == std::string::npos) return false;
            screen_.erase(at, kMark.size());
            return true;
        },
        10000);
}

std::string TerminalProgram::screen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
}

size_t TerminalProgram::wait_for_screen(const std::string& text, int timeout_ms, size_t from) const {
    size_t at = std::string::npos;
    wait_until(
        [&] {
            const std::string s = screen();
            at = s.size() >= from ? s.find(text, from) : std::string::npos;
            return at != std::string::npos;
        },
        timeout_ms);
    return at == std::string::npos ? at : at + text.size();
}

std::string TerminalProgram::err() const { return read_file(err_path_).value_or(""); }

bool TerminalProgram::wait_for_err(const std::string& text, int timeout_ms) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

unsigned long TerminalProgram::local_flags() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return t.c_lflag;
}

unsigned long TerminalProgram::input_flags() const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return 0;
    return t.c_iflag;
}

std::string on_screen(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string child_tsan_options(const std::string& dir) {
    const std::string path = dir + "tsan_suppressions.txt";
    write_file(path, "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\n");
    const char* own = std::getenv("TSAN_OPTIONS");
    std::string options = own ? own : "";
    if (!options.empty()) options += ":";
    return "TSAN_OPTIONS=" + options + "suppressions=" + path;
}

}  // namespace tw::test
