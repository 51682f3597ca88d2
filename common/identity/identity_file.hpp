#pragma once
// The persistent identity of a program: a UUID in a small text file beside the
// executable, one file per role, that also names the computer that wrote it.
#include <string>

namespace tw {

struct IdentityLines {
    std::string uuid;      // line 1 as it stands
    std::string computer;  // line 2, trailing blanks and line ends removed
};

// Both lines empty when the file cannot be opened. Each CR LF counts as one LF,
// so a file with CR LF line ends reads the same; at most 255 bytes are read
// after that.
IdentityLines read_identity_file(const std::string& path);

// The UUID of `role` ("hub", "sender", "receiver"), from executable_dir() and
// this computer's name. Writes the role's file when needed; never fails.
std::string load_or_create_identity(const std::string& role);

// The same with the folder (ending in a separator) and the computer name given.
std::string load_or_create_identity(const std::string& role, const std::string& dir, const std::string& computer);

// One of several programs of a role run from one folder: a sender on another
// stream port than the default, a receiver given a name. Its identity lives in
// the role's file name followed by "_" and the instance (bytes other than
// letters, digits, "-", "_" and "." written as %XX, a leading "." too), and
// starts as a new UUID: borrowing the role's file would give two programs one
// identity again. An empty instance is the role's own file.
std::string load_or_create_identity(const std::string& role, const std::string& instance, const std::string& dir,
                                    const std::string& computer);
std::string load_or_create_identity(const std::string& role, const std::string& instance);

}  // namespace tw
