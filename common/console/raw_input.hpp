#pragma once
// Raw key input for the full-screen views: keys arrive one by one, unechoed,
// Ctrl+C arrives as character 3 instead of a signal, and Ctrl+S as
// character 19 instead of stopping the terminal's output.
#include "common/platform/terminal.hpp"

namespace tw {

struct ConsoleInputGuard {
    int handle = term::kStandardInput;
    term::InputMode saved_mode;  // the input mode before the change
    bool active = false;         // the mode was read and changed
};

// Standard input that is not a terminal leaves the guard inactive and nothing changed.
void set_raw_console_input(ConsoleInputGuard& guard);
// Puts the saved mode back when the guard is active.
void restore_console_input(const ConsoleInputGuard& guard);

}  // namespace tw
