#include "common/console/terminal_text.hpp"

#include <cstdint>

#include "common/text/utf8.hpp"

namespace tw {

std::string terminal_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            out += (b < 0x20 || b == 0x7F) ? '?' : static_cast<char>(b);
            ++i;
            continue;
        }
        const Utf8Sequence seq = utf8_sequence_at(text, i);
        // Each byte of a broken sequence shows as one '?'.
        if (!seq.valid) {
            out += '?';
            ++i;
            continue;
        }
        // U+0080..U+009F are the C1 controls (0xC2 0x80..0x9F).
        if (seq.length == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
            out += '?';
            i += 2;
            continue;
        }
        out.append(text.substr(i, seq.length));
        i += seq.length;
    }
    return out;
}

}  // namespace tw
