#include "common/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace tw::files {

std::optional<std::string> read_regular_file(const std::string& path) {
    // Non-blocking, so that opening a pipe does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    // The check is made on the open descriptor, so the path cannot come to mean another file
    // between check and read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // An empty file thus gives an empty string, distinct from nothing.
        text.emplace();
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Drops what was read so far, so a partial text is not mistaken for the whole.
                text.reset();
                break;
            }
            if (n == 0) break;
            text->append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

std::shared_ptr<const RegularFile> RegularFile::open(const std::string& path) {
    // Non-blocking, so that opening a pipe does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<const RegularFile>(new RegularFile(fd, static_cast<uint64_t>(st.st_size)));
}

RegularFile::~RegularFile() { ::close(fd); }

long RegularFile::read_at(uint64_t offset, void* buf, size_t capacity) const {
    for (;;) {
        ssize_t n = ::pread(fd, buf, capacity, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

bool write_synced(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    const char* p = bytes.data();
    size_t left = bytes.size();
    // A write may take fewer bytes than asked: with 10 left and 4 written, the next round starts 4
    // further on with 6 left. Empty input skips the loop but is still synced.
    while (ok && left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    // A failed close can be the first report of a lost write.
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // An existing target ends here with false, before the fallback is tried.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool rename_replacing(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool sync_parent_dir(const std::string& path) {
    size_t sep = path.rfind('/');
    // "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
    std::string dir = sep == std::string::npos ? "." : (sep == 0 ? "/" : path.substr(0, sep));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace tw::files
