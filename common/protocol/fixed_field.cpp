#include "common/protocol/fixed_field.hpp"

#include "common/protocol/datagrams.hpp"

namespace tw {

void copy_fixed_field(uint8_t* dst, size_t width, std::string_view text) { put_text(dst, width, text); }

}  // namespace tw
