#pragma once
// The console's input side: the mode of standard input and raw byte reads.
// Key decoding (escape sequences) is portable logic and lives in common/console.
#include <cstdint>

namespace tw::term {

bool stdin_is_terminal();
bool stdout_is_terminal();

// The process-wide saved input mode: the first successful save is kept, later
// saves change nothing. False when standard input is not a terminal.
bool save_input_mode();
bool input_mode_saved();
// Puts the saved mode back; false when nothing was saved.
bool restore_input_mode();

// Sets standard input's mode from the saved one (saving it first when needed):
// line_input = canonical line editing, echo = local echo, signal_keys = Ctrl+C
// and friends raise signals. Output processing is never touched.
bool set_input_flags(bool line_input, bool echo, bool signal_keys);

inline constexpr int kNoInput = -1;     // nothing arrived within the time-out
inline constexpr int kEndOfInput = -2;  // standard input is closed or failed
// One byte from standard input, waiting at most timeout_ms (0: just look).
int read_input_byte(int timeout_ms);

// Discards typed input that has not been read yet.
void flush_input();

}  // namespace tw::term
