#include "common/console/device_picker.hpp"

#include <string>

#include "common/console/key_input.hpp"
#include "common/console/raw_input.hpp"
#include "common/console/terminal_text.hpp"

namespace tw {

void draw_picker(PickerState& state, std::FILE* out) {
    if (!state.first_draw && state.lines > 0) std::fprintf(out, "\x1b[%dA", state.lines);
    state.first_draw = false;
    std::fprintf(out, "\x1b[2K  \x1b[1;36m%s\x1b[0m\n", terminal_safe(state.title).c_str());
    std::fputs("\x1b[2K  (arrow keys or number, Enter to confirm, q to cancel)\n\n", out);
    const std::vector<DeviceInfo>& devices = *state.devices;
    for (size_t i = 0; i < devices.size(); ++i) {
        const bool here = static_cast<size_t>(state.cursor) == i;
        std::fprintf(out, "\x1b[2K  %s%s%2zu  %-40.40s  %2uch  %5uHz%s\n", here ? "\x1b[1;32m" : "", here ? "> " : "  ",
                     i + 1, terminal_safe(devices[i].name).c_str(), devices[i].channels, devices[i].sample_rate,
                     here ? "\x1b[0m" : "");
    }
    std::fflush(out);
    state.lines = 3 + static_cast<int>(devices.size());
}

namespace {

enum class Step { Redraw, Ignore, Choose, Cancel, InputEnded };

Step apply_key(const Key& key, PickerState& state) {
    const int count = static_cast<int>(state.devices->size());
    switch (key.kind) {
        case KeyKind::Up:
            state.cursor = state.cursor == 0 ? count - 1 : state.cursor - 1;
            return Step::Redraw;
        case KeyKind::Down:
            state.cursor = state.cursor + 1 >= count ? 0 : state.cursor + 1;
            return Step::Redraw;
        case KeyKind::Left:
        case KeyKind::Right:
            return Step::Redraw;
        case KeyKind::Character:
            break;
    }
    const unsigned char c = key.ch;
    if (c == 0) return Step::Ignore;
    if (c == 13 || c == 10) return Step::Choose;
    if (c == kKeyEsc || c == 'q' || c == 'Q') return Step::Cancel;
    if (c >= '1' && c <= '9' && c - '1' < count) {
        state.cursor = c - '1';
        return Step::Choose;
    }
    return Step::Redraw;
}

}  // namespace

int pick_device(const std::vector<DeviceInfo>& devices, const char* title, std::FILE* out,
                const std::atomic<bool>* running) {
    if (devices.empty()) {
        std::fputs("  (no devices found)\n", out);
        std::fflush(out);
        return -1;
    }
    ConsoleInputGuard guard;  // the picker's own copy of the mode
    set_raw_console_input(guard);

    PickerState state;
    state.title = title;
    state.devices = &devices;
    draw_picker(state, out);

    Step step = Step::Ignore;
    // Waits in slices when there is a stop flag, so a stop signal ends the picker.
    const int wait_ms = running ? kPickerStopSliceMs : -1;
    while (step != Step::Choose && step != Step::Cancel && step != Step::InputEnded) {
        if (running && !running->load()) {
            step = Step::Cancel;
            break;
        }
        const KeyEvent ev = read_console_key(wait_ms);
        if (ev.status == KeyRead::EndOfInput) {
            step = Step::InputEnded;  // nothing more will come; waiting on would spin
        } else if (ev.status == KeyRead::Pressed) {
            step = apply_key(ev.key, state);
            if (step == Step::Redraw) draw_picker(state, out);
        }
    }

    restore_console_input(guard);
    std::fputs("\n", out);
    if (step == Step::InputEnded) {
        std::fflush(out);
        return kPickInputEnded;
    }
    if (step == Step::Cancel) {
        std::fputs("  (cancelled)\n", out);
        std::fflush(out);
        return kPickCancelled;
    }
    std::fprintf(out, "  \x1b[1;32mSelected:\x1b[0m %s\n\n", terminal_safe(devices[state.cursor].name).c_str());
    std::fflush(out);
    return state.cursor;
}

}  // namespace tw
