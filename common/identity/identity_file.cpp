#include "common/identity/identity_file.hpp"

#include <cstdio>

#include "common/identity/executable_dir.hpp"
#include "common/identity/uuid.hpp"
#include "common/platform/host.hpp"

namespace tw {
namespace {

constexpr size_t kMaxIdentityBytes = 255;

void trim_trailing_blanks(std::string& s) {
    while (!s.empty() && (s.back() == '\t' || s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
}

// Writes "uuid\ncomputer\n"; false when the file cannot be opened.
bool write_identity_file(const std::string& path, const std::string& uuid, const std::string& computer) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%s\n%s\n", uuid.c_str(), computer.c_str());
    std::fclose(f);
    return true;
}

}  // namespace

IdentityLines read_identity_file(const std::string& path) {
    IdentityLines lines;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return lines;
    // Twice the limit in raw bytes, so that after CR LF became LF there are
    // still up to 255 bytes.
    char raw[2 * kMaxIdentityBytes];
    size_t n = std::fread(raw, 1, sizeof raw, f);
    std::fclose(f);

    std::string text;
    for (size_t i = 0; i < n && text.size() < kMaxIdentityBytes; ++i) {
        if (raw[i] == '\r' && i + 1 < n && raw[i + 1] == '\n') continue;
        text.push_back(raw[i]);
    }

    size_t lf = text.find('\n');
    if (lf == std::string::npos) {
        lines.uuid = text;
        trim_trailing_blanks(lines.uuid);
        return lines;
    }
    lines.uuid = text.substr(0, lf);
    lines.computer = text.substr(lf + 1);
    trim_trailing_blanks(lines.computer);
    return lines;
}

std::string load_or_create_identity(const std::string& role, const std::string& dir, const std::string& computer) {
    const std::string legacy = dir + "tide_whistle_id";
    const std::string path = role.empty() ? legacy : legacy + "_" + role;

    IdentityLines own = read_identity_file(path);
    if (is_valid_uuid(own.uuid)) {
        if (own.computer == computer) return own.uuid;
        if (own.computer.empty()) {
            write_identity_file(path, own.uuid, computer);
            return own.uuid;
        }
        // A copied folder or a cloned image: this machine needs its own identity.
        std::fprintf(stderr,
                     "[identity] %s was written on '%s', running on '%s' \xE2\x80\x94 regenerating UUID so this "
                     "machine gets its own identity.\n",
                     path.c_str(), own.computer.c_str(), computer.c_str());
    } else {
        if (!own.uuid.empty()) std::fprintf(stderr, "[identity] %s is malformed; regenerating\n", path.c_str());
        if (!role.empty()) {
            IdentityLines old = read_identity_file(legacy);
            if (is_valid_uuid(old.uuid) && (old.computer.empty() || old.computer == computer)) {
                write_identity_file(path, old.uuid, computer);
                return old.uuid;
            }
        }
    }

    std::string uuid = new_uuid_v4();
    if (!write_identity_file(path, uuid, computer))
        std::fprintf(stderr, "[identity] warning: could not write %s; running with non-persistent UUID\n",
                     path.c_str());
    return uuid;
}

std::string load_or_create_identity(const std::string& role) {
    return load_or_create_identity(role, executable_dir(), host::computer_name());
}

}  // namespace tw
