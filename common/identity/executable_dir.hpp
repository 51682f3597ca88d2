#pragma once
#include <string>

namespace tw {

// The running executable's folder with its trailing '/'; "./" when unknown.
// Identity files, the routes file, the web folder and the FFmpeg search live there.
std::string executable_dir();

// The folder part of an executable path, separator kept; "./" when there is none.
std::string executable_dir_of(const std::string& executable_path);

// Makes executable_dir() return `dir` (tests point it at a temporary folder);
// an empty text goes back to the real folder.
void set_executable_dir_override(const std::string& dir);

}  // namespace tw
