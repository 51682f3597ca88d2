#pragma once
// Keys from standard input, one at a time.
#include "common/console/key_decoder.hpp"

namespace tw {

// How long the rest of an escape sequence may take after its first byte; a
// lone Esc is known only once this has passed.
inline constexpr int kKeySequencePauseMs = 50;

enum class KeyRead : uint8_t { pressed, no_key, end_of_input };

struct KeyEvent {
    KeyRead status = KeyRead::no_key;
    Key key;
};

// Waits at most timeout_ms for a key (0: only look, -1: wait without end). A
// whole escape sequence is read as one key.
KeyEvent read_console_key(int timeout_ms);

}  // namespace tw
