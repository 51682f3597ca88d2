#pragma once
// What a key asks of a full-screen console, and the step through its device
// list. Each program maps its keys onto this one set: the sender's console
// has no mute, the receiver's no FFmpeg load.

namespace tw {

enum class KeyAction { none, quit, lock, unlock, toggle_mute, previous_device, next_device, load_ffmpeg };

// The index `step` (-1 for Up, +1 for Down) away from current in a list of
// n, wrapping round; -1 when the list is empty.
int wrapped_device_index(int current, int step, int n);

}  // namespace tw
