#include "common/protocol/fixed_field.hpp"

#include <algorithm>
#include <cstring>

namespace tw {

void copy_fixed_field(uint8_t* dst, size_t width, std::string_view text) {
    const size_t n = std::min(text.size(), width);
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, width - n);
}

}  // namespace tw
