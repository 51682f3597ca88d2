#pragma once
// Single keys in the plain console, before the full-screen view: no echo, no
// waiting for Enter, Ctrl+C still raises SIGINT.
namespace tw {

// Saves standard input's mode once per process, then switches line input and
// echo off. Does nothing when standard input is not a terminal.
void echo_off();
// Puts the saved mode back; nothing when none was saved.
void echo_restore();
// The next pending key's byte (1 to 255), or 0 at once when none is pending,
// standard input is not a terminal or it has ended.
int poll_key();

inline bool is_quit_key(int key) { return key == 'q' || key == 'Q'; }

}  // namespace tw
