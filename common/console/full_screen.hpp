#pragma once
// The full-screen view of the sender's and the receiver's console, held for
// as long as this object lives: the cursor hidden, the terminal's alternate
// screen, raw key input (see raw_input.hpp) and a large standard-output
// buffer that each redraw fills and flushes once. Leaving, on every way out,
// puts the input mode, the screen and the cursor back.
#include "common/console/raw_input.hpp"

namespace tw {

class FullScreen {
public:
    FullScreen();
    ~FullScreen();
    FullScreen(const FullScreen&) = delete;
    FullScreen& operator=(const FullScreen&) = delete;

private:
    ConsoleInputGuard input_;
};

}  // namespace tw
