#include "common/text/terminal_text.hpp"

#include <cstdint>

#include "common/text/utf8.hpp"

namespace tw {
namespace {

// Characters that are not drawn but change how the text around them is:
// the format characters (bidirectional overrides, embeddings and isolates,
// zero-width ones, tags), the line and paragraph separators and the C1
// controls. A name holding one could reorder or hide the rest of its line.
bool invisible_control(uint32_t cp) {
    struct Range {
        uint32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
        {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const Range& r : kRanges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

}  // namespace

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
        if (invisible_control(seq.code_point)) {
            out += '?';
            i += seq.length;
            continue;
        }
        out.append(text.substr(i, seq.length));
        i += seq.length;
    }
    return out;
}

}  // namespace tw
