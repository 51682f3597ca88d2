#pragma once
// Texts in the fixed-width fields of the consoles, measured as a terminal
// draws them rather than in bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// The columns a terminal gives one character: 2 for East Asian wide and
// fullwidth ones, 0 for combining marks, 1 for every other.
int character_columns(uint32_t code_point);

enum class FieldOverflow {
    cut,     // as "%-W.Ws" for ASCII: never wider than the field
    run_on,  // as "%-Ws": a longer text is shown whole
};

// The text left-aligned in a field `width` columns wide: cut after the last
// whole character that fits (a wide one that would cross the edge is left
// out, combining marks stay with their character), then padded with spaces to
// the width. Meant for text that has passed through terminal_safe; a byte that
// is not valid UTF-8 counts as one column.
std::string column_field(std::string_view text, size_t width, FieldOverflow overflow = FieldOverflow::cut);

}  // namespace tw
