#pragma once
// File operations whose safety depends on the platform: durable writes and a
// rename that never replaces.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw::files {

// The whole of the regular file at `path`; nothing when it cannot be opened
// or read. A folder, a pipe or a device is no file to read (and never waits).
std::optional<std::string> read_regular_file(const std::string& path);

// A regular file open for reading in pieces; closed with the object.
class RegularFile {
public:
    // Nothing when `path` cannot be opened or is no regular file (never waits).
    static std::shared_ptr<const RegularFile> open(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    uint64_t size() const { return size_; }  // as it was when opened
    // Up to `capacity` bytes from `offset`: the count, 0 at the end, -1 on an error.
    long read_at(uint64_t offset, void* buf, size_t capacity) const;

private:
    RegularFile(int fd, uint64_t size) : fd(fd), size_(size) {}
    int fd;
    uint64_t size_;
};

// Creates or truncates `path`, writes all of `bytes`, flushes them to the
// device and closes; false on any failure (the file may then be partial).
bool write_synced(const std::string& path, std::string_view bytes);

// Renames `from` to `to` only when `to` does not exist; false otherwise or on
// any other failure, and nothing is changed then.
bool rename_no_replace(const std::string& from, const std::string& to);

// Renames `from` over `to` in one step, replacing it.
bool rename_replacing(const std::string& from, const std::string& to);

// Flushes the folder that holds `path`, so that a rename in it survives a crash.
bool sync_parent_dir(const std::string& path);

bool remove_file(const std::string& path);

}  // namespace tw::files
