#pragma once
// Shared libraries opened at run time by path or by bare name.
#include <string>

namespace tw::dynlib {

using LibraryHandle = void*;  // nullptr: none

// Resolves every symbol at once and keeps them out of the global namespace.
// A name without "/" goes through the system's library search.
LibraryHandle load_library(const std::string& path);
void* find_symbol(LibraryHandle lib, const char* name);  // nullptr when missing
void unload_library(LibraryHandle lib);
// Why the last load or lookup on this thread failed; empty when it did not.
std::string last_error();

}  // namespace tw::dynlib
