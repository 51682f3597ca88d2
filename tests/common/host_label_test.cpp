#include "common/identity/host_label.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/identity/executable_dir.hpp"
#include "common/platform/host.hpp"

namespace tw {
namespace {

TEST(HostLabel, DropsOneLocalSuffix) {
    struct Row {
        std::string computer;
        std::string label;
    };
    const Row rows[] = {
        {"studio.local", "studio"},       {"a.local.local", "a.local"}, {".local", ".local"}, {"x.local", "x"},
        {"studio.LOCAL", "studio.LOCAL"}, {"studio", "studio"},         {"", "unknown-host"}, {"local", "local"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.computer);
        EXPECT_EQ(host_label_for(r.computer), r.label);
    }
    EXPECT_EQ(host_label(), host_label_for(host::computer_name()));
}

// The longest name the system allows (64 bytes) must still be read whole.
TEST(ComputerName, LongestHostName) {
    const std::string longest(64, 'h');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A host name of its own for the child alone.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(longest.data(), longest.size()) != 0) _exit(2);
        // Exit code 0 means both reads matched, 1 a mismatch, and 2 above that the name could not
        // be set. _exit keeps the child from running the parent's exit handlers.
        _exit(host::computer_name() == longest && host_label() == longest ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot set a host name here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a 64-byte host name was not read";
}

// The result ends in a slash, so a file name can be appended directly; a path without a slash
// gives the current folder.
TEST(ExecutableDir, FolderOfThePath) {
    struct Row {
        std::string path;
        std::string dir;
    };
    const Row rows[] = {
        {"/opt/tw/bin/tw_sender", "/opt/tw/bin/"},
        {"/tw_hub", "/"},
        {"tw_hub", "./"},
        {"", "./"},
        // A backslash is an ordinary character in a Linux file name.
        {"/opt/a\\b/tw_hub", "/opt/a\\b/"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(executable_dir_of(r.path), r.dir);
    }
}

TEST(ExecutableDir, RealFolderAndOverride) {
    std::string real = executable_dir();
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.back(), '/');
    // Holds only while the test program itself is named host_label_test.
    EXPECT_EQ(real + "host_label_test", host::executable_path());

    set_executable_dir_override("/tmp/somewhere/");
    EXPECT_EQ(executable_dir(), "/tmp/somewhere/");
    // The override lasts for the whole process, so it is cleared again; an empty one brings the
    // real folder back.
    set_executable_dir_override("");
    EXPECT_EQ(executable_dir(), real);
}

}  // namespace
}  // namespace tw
