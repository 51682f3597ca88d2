#include "tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/program_process.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tw::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// Starts `argv` with `env`, standard output to out_fd (or inherited when -1),
// standard error to err_fd (likewise), standard input from /dev/null.
pid_t spawn(const std::vector<std::string>& argv, char* const* env, int out_fd, int err_fd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts the daemon like spawn(), but tied to this process: it gets SIGTERM
// when the test process dies, so a crashed or aborted test leaves no daemon.
pid_t spawn_daemon(const std::vector<std::string>& argv, char* const* env, int log_fd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    if (log_fd >= 0) {
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
    }
    execvpe(args[0], args.data(), env);
    _exit(127);
}

bool socket_accepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

}  // namespace

PulseServer::PulseServer(const std::vector<std::string>& modules) {
    char templ[] = "/tmp/tw-pulse-XXXXXX";
    if (!mkdtemp(templ)) return;
    dir_ = templ;

    // The daemon's own environment: this folder is its runtime folder and home,
    // so nothing of the machine's user configuration or state is touched.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("PULSE_", 0) == 0) continue;
        env_text.push_back(v);
    }
    env_text.push_back("XDG_RUNTIME_DIR=" + dir_);
    env_text.push_back("HOME=" + dir_);
    std::vector<char*> env;
    for (std::string& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);

    std::vector<std::string> argv = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--log-target=stderr",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1"};
    for (const std::string& m : modules) {
        argv.push_back("-L");
        argv.push_back(replace_all(m, "{dir}", dir_));
    }
    int log_fd = open((dir_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = spawn_daemon(argv, env.data(), log_fd);
    if (log_fd >= 0) close(log_fd);
    if (pid_ < 0) return;

    const char* old = std::getenv("PULSE_SERVER");
    had_env_ = old != nullptr;
    if (old) saved_env_ = old;
    setenv("PULSE_SERVER", server().c_str(), 1);

    const std::string socket_path = dir_ + "/pulse/native";
    bool died = false;
    const bool up = wait_until(
        [&] {
            int status = 0;
            died = waitpid(pid_, &status, WNOHANG) == pid_;
            return died || socket_accepts(socket_path);
        },
        15000, 20);
    if (died) pid_ = -1;  // see log()
    ready_ = up && !died;
}

PulseServer::~PulseServer() {
    stop();
    if (had_env_)
        setenv("PULSE_SERVER", saved_env_.c_str(), 1);
    else if (!dir_.empty())
        unsetenv("PULSE_SERVER");
    if (!dir_.empty()) {
        std::error_code ec;
        if (!std::getenv("TW_KEEP_PULSE_DIR")) std::filesystem::remove_all(dir_, ec);
    }
}

std::string PulseServer::server() const { return "unix:" + dir_ + "/pulse/native"; }

std::string PulseServer::log() const {
    std::ifstream in(dir_ + "/daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void PulseServer::stop() {
    ready_ = false;
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    wait_child_exit(pid_, 5000);
}

bool PulseServer::lose(Loss loss, const std::string& module) {
    bool ok = true;
    if (loss == Loss::server_ended)
        stop();
    else
        ok = pactl({"unload-module", module}) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ok;
}

int PulseServer::pactl(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = {"pactl", "--server=" + server()};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = spawn(argv, environ, fds[1], -1);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (pid >= 0 && (n = read(fds[0], buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PulseServer::feed(const std::string& fifo, const std::vector<int16_t>& samples, uint32_t channels) const {
    // The pipe source holds its FIFO open itself, so this open does not wait for a reader.
    int fd = open(path(fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const auto* p = reinterpret_cast<const char*>(samples.data());
    size_t left = samples.size() * sizeof(int16_t);
    const size_t frame_bytes = 2 * std::max<uint32_t>(channels, 1);
    const size_t chunk = PIPE_BUF / frame_bytes * frame_bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (left > 0 && Clock::now() < deadline) {
        ssize_t n = write(fd, p, std::min(left, chunk));
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            pollfd pfd{fd, POLLOUT, 0};
            poll(&pfd, 1, 100);
        }
    }
    close(fd);
    return left == 0;
}

}  // namespace tw::test

// libpulse is not built for ThreadSanitizer: its own atomics and the ring
// buffers it shares with the daemon are invisible to it, so the copies and
// socket reads it makes look racy. Reports from calls made inside libpulse are
// dropped; everything our code does (the audio threads, the callbacks, the
// objects they share) is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulsecommon\n"
           "called_from_lib:libpulse.so\n";
}
