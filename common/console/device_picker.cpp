#include "common/console/device_picker.hpp"

#include <string>

#include "common/console/device_list.hpp"
#include "common/console/key_input.hpp"
#include "common/console/raw_input.hpp"
#include "common/text/display_columns.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {

void draw_picker(PickerState& state, std::FILE* out) {
    if (!state.first_draw && state.lines > 0) std::fprintf(out, "\x1b[%dA", state.lines);
    state.first_draw = false;
    std::fprintf(out, "\x1b[2K  \x1b[1;36m%s\x1b[0m\n", terminal_safe(state.title).c_str());
    std::fputs("\x1b[2K  (arrow keys or number, Enter to confirm, q to cancel)\n\n", out);
    const std::vector<DeviceInfo>& devices = *state.devices;
    for (size_t i = 0; i < devices.size(); ++i) {
        const bool here = static_cast<size_t>(state.cursor) == i;
        const std::string name = column_field(terminal_safe(devices[i].name), kDeviceNameColumns);
        std::fprintf(out, "\x1b[2K  %s%s%2zu  %s  %2uch  %5uHz%s\n", here ? "\x1b[1;32m" : "", here ? "> " : "  ",
                     i + 1, name.c_str(), devices[i].channels, devices[i].sample_rate, here ? "\x1b[0m" : "");
    }
    std::fflush(out);
    state.lines = 3 + static_cast<int>(devices.size());
}

namespace {

enum class Step { redraw, ignore, choose, cancel, input_ended };

Step apply_key(const Key& key, PickerState& state) {
    const int count = static_cast<int>(state.devices->size());
    switch (key.kind) {
        case KeyKind::up:
            state.cursor = state.cursor == 0 ? count - 1 : state.cursor - 1;
            return Step::redraw;
        case KeyKind::down:
            state.cursor = state.cursor + 1 >= count ? 0 : state.cursor + 1;
            return Step::redraw;
        case KeyKind::left:
        case KeyKind::right:
            return Step::redraw;
        case KeyKind::character:
            break;
    }
    const unsigned char c = key.ch;
    if (c == 0) return Step::ignore;
    if (c == 13 || c == 10) return Step::choose;
    if (c == kKeyEsc || c == 'q' || c == 'Q') return Step::cancel;
    if (c >= '1' && c <= '9' && c - '1' < count) {
        state.cursor = c - '1';
        return Step::choose;
    }
    return Step::redraw;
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

    Step step = Step::ignore;
    // Waits in slices when there is a stop flag, so a stop signal ends the picker.
    const int wait_ms = running ? kPickerStopSliceMs : -1;
    while (step != Step::choose && step != Step::cancel && step != Step::input_ended) {
        if (running && !running->load()) {
            step = Step::cancel;
            break;
        }
        const KeyEvent ev = read_console_key(wait_ms);
        if (ev.status == KeyRead::end_of_input) {
            step = Step::input_ended;  // nothing more will come; waiting on would spin
        } else if (ev.status == KeyRead::pressed) {
            step = apply_key(ev.key, state);
            if (step == Step::redraw) draw_picker(state, out);
        }
    }

    restore_console_input(guard);
    std::fputs("\n", out);
    if (step == Step::input_ended) {
        std::fflush(out);
        return kPickInputEnded;
    }
    if (step == Step::cancel) {
        std::fputs("  (cancelled)\n", out);
        std::fflush(out);
        return kPickCancelled;
    }
    std::fprintf(out, "  \x1b[1;32mSelected:\x1b[0m %s\n\n", terminal_safe(devices[state.cursor].name).c_str());
    std::fflush(out);
    return state.cursor;
}

}  // namespace tw
