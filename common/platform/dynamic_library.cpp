/*
 * Wraps the dl calls, clearing any older error before a load or lookup so that last_error
 * describes the latest step.
 */
#include "common/platform/dynamic_library.hpp"

#include <dlfcn.h>

namespace tw::dynlib {

LibraryHandle load_library(const std::string& path) {
    dlerror();
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(LibraryHandle lib, const char* name) {
    if (!lib) return nullptr;
    dlerror();
    return dlsym(lib, name);
}

void unload_library(LibraryHandle lib) {
    if (lib) dlclose(lib);
}

// Reading clears the message, so a second call in a row returns an empty string.
std::string last_error() {
    const char* e = dlerror();
    return e ? e : "";
}

}  // namespace tw::dynlib
