#pragma once
// Texts from outside (device names, peer names) on their way to the terminal.
#include <string>
#include <string_view>

namespace tw {

// The text with every control character (C0, DEL, C1) and every byte that is
// not valid UTF-8 replaced by '?', so it cannot move the cursor, recolour or
// retitle the terminal.
std::string terminal_safe(std::string_view text);

}  // namespace tw
