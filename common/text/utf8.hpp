#pragma once
// UTF-8 as the texts from the network must be checked before they are shown:
// device and endpoint names arrive as any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tw {

struct Utf8Sequence {
    size_t length;  // the whole character, or the broken part when not valid (at least 1)
    bool valid;
    uint32_t code_point = 0;  // of a valid one
};

// The sequence that starts at text[at] (at < text.size()). Valid means a whole
// well-formed character: ASCII, or a multi-byte form that is not overlong, not
// a surrogate and not above U+10FFFF. A broken one is its lead byte and the
// continuation bytes that fitted before the byte that broke it (or the end).
Utf8Sequence utf8_sequence_at(std::string_view text, size_t at);

}  // namespace tw
