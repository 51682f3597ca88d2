/*
 * Lends the writer an in-memory stream and returns its bytes.
 */
#include "tests/support/file_capture.hpp"

#include <cstdlib>

namespace tw::test {

std::string captured_output(const std::function<void(std::FILE*)>& write) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (f == nullptr) return {};
    write(f);
    // Closing flushes the stream and finalises buf and len, which are read next.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

}  // namespace tw::test
