#pragma once
// The interactive device choice at start-up: arrows move, a digit or Enter
// chooses, q or Esc cancels.
#include <atomic>
#include <cstdio>
#include <vector>

#include "common/audio/device_info.hpp"

namespace tw {

struct PickerState {
    bool first_draw = true;
    int lines = 0;  // lines printed by the last draw
    const char* title = "";
    const std::vector<DeviceInfo>* devices = nullptr;
    int cursor = 0;
};

// Draws the picker in place of its previous drawing and flushes out.
void draw_picker(PickerState& state, std::FILE* out = stdout);

inline constexpr int kPickCancelled = -1;
// Standard input ended (a closed pipe, /dev/null) before any choice: nobody
// chose, which is not the same as a user who cancelled.
inline constexpr int kPickInputEnded = -2;
// How often a waiting picker looks at its stop flag.
inline constexpr int kPickerStopSliceMs = 100;

// Reads keys from standard input until a choice; returns the chosen index,
// kPickCancelled when cancelled, when the list is empty or once `running`
// (when given) is cleared, or kPickInputEnded.
int pick_device(const std::vector<DeviceInfo>& devices, const char* title, std::FILE* out = stdout,
                const std::atomic<bool>* running = nullptr);

}  // namespace tw
