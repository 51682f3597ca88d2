#include "common/identity/identity_file.hpp"

#include <cctype>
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
    // The limit counts the characters kept, not the raw bytes, and a CR without an LF behind it
    // stays in the text.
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

namespace {

// The instance as it stands in a file name: bytes other than letters, digits,
// "-", "_" and a "." that does not lead are written as %XX.
std::string identity_instance_suffix(const std::string& instance) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < instance.size(); ++i) {
        const auto c = static_cast<unsigned char>(instance[i]);
        const bool plain = std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}


enum class Kept { uuid, other_computer, none };

// The UUID that `path` holds for this computer (a file that names no
// computer is claimed for it). Says why when the file cannot be kept.
Kept kept_identity(const std::string& path, const std::string& computer, std::string& uuid) {
    IdentityLines own = read_identity_file(path);
    if (!is_valid_uuid(own.uuid)) {
        if (!own.uuid.empty()) std::fprintf(stderr, "[identity] %s is malformed; regenerating\n", path.c_str());
        return Kept::none;
    }
    if (own.computer == computer || own.computer.empty()) {
        if (own.computer != computer) write_identity_file(path, own.uuid, computer);
        uuid = own.uuid;
        return Kept::uuid;
    }
    // A copied folder or a cloned image: this machine needs its own identity.
    std::fprintf(stderr,
                 "[identity] %s was written on '%s', running on '%s' \xE2\x80\x94 regenerating UUID so this "
                 "machine gets its own identity.\n",
                 path.c_str(), own.computer.c_str(), computer.c_str());
    return Kept::other_computer;
}

std::string new_identity(const std::string& path, const std::string& computer) {
    std::string uuid = new_uuid_v4();
    if (!write_identity_file(path, uuid, computer))
        std::fprintf(stderr, "[identity] warning: could not write %s; running with non-persistent UUID\n",
                     path.c_str());
    return uuid;
}

}  // namespace

std::string load_or_create_identity(const std::string& role, const std::string& dir, const std::string& computer) {
    const std::string legacy = dir + "tide_whistle_id";
    const std::string path = role.empty() ? legacy : legacy + "_" + role;
    std::string uuid;
    const Kept kept = kept_identity(path, computer, uuid);
    if (kept == Kept::uuid) return uuid;
    if (kept == Kept::none && !role.empty()) {
        IdentityLines old = read_identity_file(legacy);
        if (is_valid_uuid(old.uuid) && (old.computer.empty() || old.computer == computer)) {
            write_identity_file(path, old.uuid, computer);
            return old.uuid;
        }
    }
    return new_identity(path, computer);
}

std::string load_or_create_identity(const std::string& role, const std::string& instance, const std::string& dir,
                                    const std::string& computer) {
    if (instance.empty()) return load_or_create_identity(role, dir, computer);
    const std::string path = dir + "tide_whistle_id_" + role + "_" + identity_instance_suffix(instance);
    std::string uuid;
    if (kept_identity(path, computer, uuid) == Kept::uuid) return uuid;
    return new_identity(path, computer);
}

std::string load_or_create_identity(const std::string& role) {
    return load_or_create_identity(role, executable_dir(), host::computer_name());
}

std::string load_or_create_identity(const std::string& role, const std::string& instance) {
    return load_or_create_identity(role, instance, executable_dir(), host::computer_name());
}

}  // namespace tw
