#include "sender/sender_console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/console/device_list.hpp"
#include "common/console/key_input.hpp"
#include "common/console/status_view_drawing.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {

KeyAction sender_key_action(const Key& key, bool& locked, bool ffmpeg_loaded) {
    switch (key.kind) {
        case KeyKind::up:
            return locked ? KeyAction::none : KeyAction::previous_device;
        case KeyKind::down:
            return locked ? KeyAction::none : KeyAction::next_device;
        case KeyKind::left:
        case KeyKind::right:
            return KeyAction::none;
        case KeyKind::character:
            break;
    }
    switch (key.ch) {
        case 'q':
        case 'Q':
            return KeyAction::quit;
        case '\r':
        case '\n':
            locked = true;
            return KeyAction::none;
        case 'u':
        case 'U':
            locked = false;
            return KeyAction::none;
        case 'f':
        case 'F':
            return ffmpeg_loaded ? KeyAction::none : KeyAction::load_ffmpeg;
        default:
            return KeyAction::none;
    }
}

namespace {

// A memory stream that the drawing functions write into like a terminal.
class FrameText {
public:
    FrameText() : file_(open_memstream(&data_, &size_)) {}
    ~FrameText() {
        if (file_) std::fclose(file_);
        std::free(data_);
    }
    FrameText(const FrameText&) = delete;
    FrameText& operator=(const FrameText&) = delete;

    std::FILE* file() const { return file_; }
    std::string take() {
        if (!file_) return {};
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

void take_hub_request(SenderSession& session) {
    const int index = session.pending_device_index.exchange(-1);
    if (index < 0) return;
    if (switch_input_device(session, index)) {
        const int now = session.input_device_index.load();
        std::fprintf(stderr, "\n[hub] input device set to '%s'\n",
                     terminal_safe(session.devices[static_cast<size_t>(now)].name).c_str());
    } else {
        std::fprintf(stderr, "\n[hub] could not switch to device index %d\n", index);
    }
}

std::chrono::steady_clock::time_point tick_end(std::chrono::steady_clock::time_point from) {
    constexpr auto kTick = std::chrono::milliseconds(kConsoleTickMs);
    const auto end = std::chrono::steady_clock::time_point::max();
    return from < end - kTick ? from + kTick : end;
}

}  // namespace

void format_status_title(char* out, size_t size, unsigned receivers, uint16_t port, size_t aac_clients) {
    char middle[128];
    if (receivers > 0) {
        std::snprintf(middle, sizeof middle, "%u receiver%s connected", receivers, receivers == 1 ? "" : "s");
    } else {
        std::snprintf(middle, sizeof middle, "waiting for receiver on :%u", static_cast<unsigned>(port));
    }
    std::snprintf(out, size, "Tidewhistler SENDER  |  %s  |  %zu AAC client%s", middle, aac_clients,
                  aac_clients == 1 ? "" : "s");
}

void format_status_title(char* out, size_t size, const StreamServer& stream) {
    format_status_title(out, size, static_cast<unsigned>(stream.subscriber_count()), stream.port(),
                        stream.aac_client_count());
}

std::string render_sender_frame(SenderSession& session, bool locked) {
    FrameText frame;
    std::FILE* out = frame.file();
    if (!out) return {};
    std::fputs("\x1b[H", out);
    session.view.skip_cursor_up = 1;
    format_status_title(session.view.title, sizeof session.view.title, session.stream);
    draw_status_view(session.view, out);
    const int current = session.input_device_index.load();
    if (locked) {
        const std::string name = terminal_safe(session.devices[static_cast<size_t>(current)].name);
        std::fprintf(out,
                     "\x1b[K\n\x1b[K  Device: \x1b[1;32m%s\x1b[0m  (locked \xE2\x80\x94 press 'u' to unlock)\n\x1b[J",
                     name.c_str());
    } else {
        draw_device_list(session.devices, current, session.device_status, DeviceFlow::capture, out);
    }
    return frame.take();
}

void run_sender_console(SenderSession& session, AacSettings& aac, HubReporter* reporter) {
    bool locked = true;
    while (session.running.load()) {
        take_hub_request(session);

        const std::string frame = render_sender_frame(session, locked);
        std::fwrite(frame.data(), 1, frame.size(), stdout);
        std::fflush(stdout);

        const KeyEvent ev = read_console_key(0);
        if (ev.status == KeyRead::pressed) {
            const int n = static_cast<int>(session.devices.size());
            switch (sender_key_action(ev.key, locked, aac.ffmpeg_loaded)) {
                case KeyAction::quit:
                    session.running.store(false);
                    break;
                case KeyAction::previous_device:
                    switch_input_device(session, wrapped_device_index(session.input_device_index.load(), -1, n));
                    break;
                case KeyAction::next_device:
                    switch_input_device(session, wrapped_device_index(session.input_device_index.load(), +1, n));
                    break;
                case KeyAction::load_ffmpeg:
                    load_ffmpeg_late(aac, session.stream, reporter);
                    break;
                // The lock is taken in place; the sender has no mute.
                case KeyAction::lock:
                case KeyAction::unlock:
                case KeyAction::toggle_mute:
                case KeyAction::none:
                    break;
            }
        }
        std::this_thread::sleep_until(tick_end(std::chrono::steady_clock::now()));
    }
}

}  // namespace tw
