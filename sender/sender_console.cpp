#include "sender/sender_console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "common/console/device_list.hpp"
#include "common/console/key_input.hpp"
#include "common/console/status_view_drawing.hpp"
#include "common/text/terminal_text.hpp"
#include "sender/aac/aac_http_server.hpp"
#include "sender/aac/ffmpeg_loader.hpp"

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

void load_ffmpeg_late(AacSettings& aac, StreamServer& stream, HubReporter* reporter) {
    if (!load_ffmpeg(aac.ffmpeg_dir)) {
        std::fputs("\n[ffmpeg] still not found \xE2\x80\x94 install FFmpeg and try again\n", stderr);
        return;
    }
    aac.ffmpeg_loaded = true;
    auto server = std::make_unique<AacHttpServer>();
    if (!server->start(aac.port, aac.sample_rate, aac.channels, aac.http_bind)) {
        std::fprintf(stderr, "\n[ffmpeg] loaded but HTTP server failed to bind on port %u\n",
                     static_cast<unsigned>(aac.port));
        return;
    }
    // Handed over only once started: the capture and control threads never
    // see a server that failed or is going away.
    stream.set_aac_server(std::move(server));
    std::fprintf(stderr, "\n[ffmpeg] loaded; AAC HTTP stream now live at port %u\n", static_cast<unsigned>(aac.port));
    if (reporter) reporter->aac_available.store(true);
}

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

std::string render_sender_frame(SenderSession& session, bool locked) {
    FrameText frame;
    std::FILE* out = frame.file();
    if (!out) return {};
    std::fputs("\x1b[H", out);
    session.view.skip_cursor_up = 1;
    session.stream.update_status_title(static_cast<unsigned>(session.stream.subscriber_count()));
    {
        std::lock_guard<std::mutex> lock(session.stream.status_mutex());
        draw_status_view(session.view, out);
    }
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
