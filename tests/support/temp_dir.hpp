#pragma once
// A fresh folder under /tmp for one test, removed with everything in it.
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

class TempDir {
public:
    TempDir();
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

void write_file(const std::string& path, const std::string& bytes);
// The whole file, or nothing when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

}  // namespace tw::test
