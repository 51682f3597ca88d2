#pragma once
// The interactive device choice at start-up: arrows move, a digit or Enter
// chooses, q or Esc cancels.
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

// Reads keys from standard input until a choice; returns the chosen index, or
// -1 when cancelled, when the list is empty or when input ends.
int pick_device(const std::vector<DeviceInfo>& devices, const char* title, std::FILE* out = stdout);

}  // namespace tw
