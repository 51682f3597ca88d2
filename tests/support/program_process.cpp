#include "tests/support/program_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tw::test {

ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& out_path, const std::string& err_path)
    : out_path_(out_path), err_path_(err_path) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must be complete before they are taken and must
    // outlive the spawn.
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // On failure pid_ stays -1, which started() reports as false.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ProgramProcess::~ProgramProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(pid_, nullptr, 0);
    }
}

void ProgramProcess::signal(int signal_number) const {
    if (pid_ > 0) kill(pid_, signal_number);
}

int wait_child_exit(pid_t& pid, int timeout_ms) {
    if (pid <= 0) return -1;
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ProgramProcess::wait_exit(int timeout_ms) { return wait_child_exit(pid_, timeout_ms); }

std::string ProgramProcess::out() const { return read_file(out_path_).value_or(""); }
std::string ProgramProcess::err() const { return read_file(err_path_).value_or(""); }

bool ProgramProcess::wait_for_output(const std::string& text, int timeout_ms) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_ms);
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                       int timeout_ms) {
    // The names are appended directly, so dir must end in '/', as TempDir::path() does.
    ProgramProcess p(program, args, dir + "run.out", dir + "run.err");
    ProgramRun r;
    r.exit_code = p.wait_exit(timeout_ms);
    r.out = p.out();
    r.err = p.err();
    return r;
}

}  // namespace tw::test
