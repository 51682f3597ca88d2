#pragma once
// The console's input side: the mode of standard input and raw byte reads.
// Key decoding (escape sequences) is portable logic and lives in common/console.
#include <cstddef>
#include <cstdint>

namespace tw::term {

inline constexpr int kStandardInput = 0;

// A copy of a terminal's input mode that its owner keeps (the process-wide one
// below is separate). Opaque here so portable code needs no terminal header.
struct InputMode {
    alignas(8) unsigned char bytes[64] = {};
};
// False when fd is not a terminal.
bool read_input_mode(int fd, InputMode& out);
bool write_input_mode(int fd, const InputMode& mode);
// Sets fd's mode to base with line input, echo and signal keys as given
// (their meaning as for set_input_flags below). flow_keys false turns off
// output flow control, so Ctrl+S and Ctrl+Q arrive as keys instead of
// freezing and releasing the terminal's output.
bool set_input_flags_from(int fd, const InputMode& base, bool line_input, bool echo, bool signal_keys,
                          bool flow_keys = true);

bool stdin_is_terminal();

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

// Writes straight to standard output's descriptor, past any stdio buffer
// (for exit handlers, when the buffered stream may be gone).
void write_output_unbuffered(const char* bytes, size_t n);

}  // namespace tw::term
