#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw {

// Writes text into a fixed-width datagram field: its first min(length, width)
// bytes, then zeros; a text of width bytes or more leaves no terminator.
void copy_fixed_field(uint8_t* dst, size_t width, std::string_view text);

}  // namespace tw
