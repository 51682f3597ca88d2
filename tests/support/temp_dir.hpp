#pragma once
// A fresh folder under /tmp (or another base folder) for one test, removed
// with everything in it.
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class TempDir {
public:
    TempDir() : TempDir("/tmp") {}
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder with a trailing '/'.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::string path_;
};

// A base folder in memory where the machine has one (/dev/shm), else /tmp:
// for tests that sync many files and test no durability, so that a busy
// disk does not set their pace.
std::string memory_base();

void write_file(const std::string& path, const std::string& bytes);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

}  // namespace tw::test
