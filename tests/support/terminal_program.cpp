#include "tests/support/terminal_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "tests/support/program_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tw::test {

TerminalProgram::TerminalProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& err_path, const std::vector<std::string>& env)
    : err_path_(err_path) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 132;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        master_ = slave_ = -1;
        return;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    initial_lflag_ = t.c_lflag;
    initial_iflag_ = t.c_iflag;

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        vars[kv.substr(0, kv.find('='))] = kv;
    }
    for (const std::string& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> env_text;
    for (auto& [k, kv] : vars) env_text.push_back(kv);
    std::vector<char*> envp;
    for (std::string& kv : env_text) envp.push_back(kv.data());
    envp.push_back(nullptr);

    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        if (err_fd >= 0) dup2(err_fd, 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (err_fd >= 0) close(err_fd);
    pid_ = pid;
    reader_ = std::thread([this] { read_loop(); });
}

TerminalProgram::~TerminalProgram() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    reading_ = false;
    if (reader_.joinable()) reader_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

void TerminalProgram::read_loop() {
    while (reading_.load()) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
        char buf[8192];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        screen_.append(buf, static_cast<size_t>(n));
    }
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
    const int code = wait_child_exit(pid_, timeout_ms);
    // Let the reader take what the program wrote last.
    wait_until([&] {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return code;
}

std::string TerminalProgram::screen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
}

size_t TerminalProgram::wait_for_screen(const std::string& text, int timeout_ms, size_t from) const {
    size_t at = std::string::npos;
    wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (from > screen_.size()) return false;
        at = screen_.find(text, from);
        return at != std::string::npos;
    }, timeout_ms);
    return at == std::string::npos ? at : at + text.size();
}

std::string TerminalProgram::err() const { return read_file(err_path_).value_or(""); }

bool TerminalProgram::wait_for_err(const std::string& text, int timeout_ms) const {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

unsigned long TerminalProgram::local_flags() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 ? t.c_lflag : 0;
}

unsigned long TerminalProgram::input_flags() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 ? t.c_iflag : 0;
}

std::string child_tsan_options(const std::string& dir) {
    const std::string path = dir + "tsan.supp";
    write_file(path, "called_from_lib:libpulsecommon\ncalled_from_lib:libpulse.so\n");
    const char* mine = std::getenv("TSAN_OPTIONS");
    std::string options = mine && *mine ? std::string(mine) + ":" : std::string();
    return "TSAN_OPTIONS=" + options + "suppressions=" + path;
}

}  // namespace tw::test
