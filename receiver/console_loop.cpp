#include "receiver/console_loop.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/console/device_list.hpp"
#include "common/console/key_input.hpp"
#include "common/console/status_view_drawing.hpp"
#include "common/text/terminal_text.hpp"

namespace tw {
namespace {

constexpr auto kCycle = std::chrono::milliseconds(100);

struct TargetCopy {
    std::string ip;
    uint16_t port = 0;
};

TargetCopy copy_target(SenderTarget& target) {
    std::lock_guard<std::mutex> lock(target.mutex);
    return {target.ip, target.port};
}

}  // namespace

int read_key() {
    const KeyEvent ev = read_console_key(0);
    if (ev.status != KeyRead::pressed) return 0;
    switch (ev.key.kind) {
        case KeyKind::up:
            return kKeyUp;
        case KeyKind::down:
            return kKeyDown;
        case KeyKind::left:
            return kKeyLeft;
        case KeyKind::right:
            return kKeyRight;
        case KeyKind::character:
            break;
    }
    return ev.key.ch;
}

KeyAction key_action(int key, bool locked) {
    switch (key) {
        case 'q':
        case 'Q':
            return KeyAction::quit;
        case 13:
        case 10:
            return KeyAction::lock;
        case 'u':
        case 'U':
            return KeyAction::unlock;
        case 'm':
        case 'M':
            return KeyAction::toggle_mute;
        case kKeyUp:
            return locked ? KeyAction::none : KeyAction::previous_device;
        case kKeyDown:
            return locked ? KeyAction::none : KeyAction::next_device;
        default:
            return KeyAction::none;
    }
}

RouteAction decide_route(bool active, bool has_primary, const AssignedSender& primary, const std::string& cur_ip,
                         uint16_t cur_port) {
    if (!active) return RouteAction::keep;
    if (has_primary)
        return primary.ip != cur_ip || primary.port != cur_port ? RouteAction::switch_to : RouteAction::keep;
    return cur_ip.empty() ? RouteAction::keep : RouteAction::clear;
}

void set_receiver_title(StatusView& view, uint16_t slot, const std::string& ip, uint16_t port) {
    if (ip.empty())
        std::snprintf(view.title, sizeof view.title, "Tidewhistler RECEIVER");
    else if (slot != 0)
        std::snprintf(view.title, sizeof view.title, "Tidewhistler RECEIVER #%u  <-  %s:%u", unsigned{slot}, ip.c_str(),
                      unsigned{port});
    else
        std::snprintf(view.title, sizeof view.title, "Tidewhistler RECEIVER  <-  %s:%u", ip.c_str(), unsigned{port});
}

void toggle_flag(std::atomic<bool>& flag) {
    bool v = flag.load();
    while (!flag.compare_exchange_weak(v, !v)) {
    }
}

void draw_receiver_lines(std::FILE* out, const std::string& sender_ip, uint16_t sender_port, bool muted, bool locked,
                         const OutputSwitcher& outputs) {
    if (sender_ip.empty())
        std::fputs("\x1b[K  Sender : \x1b[1;33m(none \xe2\x80\x94 idle)\x1b[0m\n", out);
    else
        std::fprintf(out, "\x1b[K  Sender : \x1b[1;32m%s:%u\x1b[0m\n", sender_ip.c_str(), unsigned{sender_port});
    if (muted)
        std::fputs("\x1b[K  Mute   : \x1b[1;31mMUTED\x1b[0m  (press 'm' to unmute)\n", out);
    else
        std::fputs("\x1b[K  Mute   : \x1b[2mlive\x1b[0m  (press 'm' to mute)\n", out);
    if (!locked) {
        draw_device_list(outputs.devices(), outputs.cursor(), outputs.device_status(), DeviceFlow::render, out);
        std::fputs("\x1b[K  Status: unlocked  (arrow to switch, Enter to lock, m to mute, q to quit)\n", out);
        return;
    }
    const int playing = outputs.playing();
    const std::string name = playing >= 0 && static_cast<size_t>(playing) < outputs.devices().size()
                                 ? terminal_safe(outputs.devices()[playing].name)
                                 : std::string();
    std::fputs("\x1b[K\n", out);
    std::fprintf(out, "\x1b[K  Device: \x1b[1;32m%s\x1b[0m  (locked)\n", name.c_str());
    std::fputs("\x1b[K  Press 'u' to unlock, 'm' to mute/unmute, q to quit\n", out);
    std::fputs("\x1b[J", out);
}

void ConsoleLoop::follow_route() {
    const uint64_t g = route.generation();
    if (g == last_generation) return;
    AssignedSender primary;
    const bool has_primary = route.primary_route(&primary);
    const bool active = route.route_active();
    const TargetCopy cur = copy_target(target);
    switch (decide_route(active, has_primary, primary, cur.ip, cur.port)) {
        // The title names what plays; the new sender's slot is not known.
        case RouteAction::switch_to:
            if (retarget(target, receive, primary.ip, primary.port)) {
                std::fprintf(messages, "\n[hub] switched to %s:%u\n", primary.ip.c_str(), unsigned{primary.port});
                set_receiver_title(view, 0, primary.ip, primary.port);
            }
            break;
        case RouteAction::clear:
            if (retarget(target, receive, "", 0)) {
                std::fputs("\n[hub] route cleared by admin (disconnecting)\n", messages);
                set_receiver_title(view, 0, "", 0);
            }
            break;
        case RouteAction::keep:
            break;
    }
    last_generation = g;
}

void ConsoleLoop::take_device_request() {
    const int idx = pending_device_index.exchange(-1);
    if (idx < 0) return;
    if (outputs.switch_output_device(idx)) {
        const std::string name = terminal_safe(outputs.devices()[outputs.playing()].name);
        std::fprintf(messages, "\n[hub] output device set to '%s'\n", name.c_str());
    } else {
        std::fprintf(messages, "\n[hub] could not switch to device index %d\n", idx);
    }
}

void ConsoleLoop::report_refused_format() {
    RefusedFormat f;
    if (!receive.take_refused(f)) return;
    const TargetCopy cur = copy_target(target);
    uint32_t cur_ip = 0;
    if (cur.ip.empty() || !net::parse_ipv4(cur.ip, cur_ip) || cur_ip != f.source_ip) return;
    const std::string key = cur.ip + ":" + std::to_string(cur.port);
    if (!refused_senders.insert(key).second) return;
    std::fprintf(messages,
                 "\n[hub] %s sends %u Hz, %u ch, but %u Hz, %u ch is playing: its audio is left out; "
                 "restart the receiver to play it\n",
                 key.c_str(), unsigned{f.sample_rate}, unsigned{f.channels}, unsigned{playing_format.sample_rate},
                 unsigned{playing_format.channels});
}

void ConsoleLoop::redraw() {
    std::fputs("\x1b[H", out);
    view.skip_cursor_up = 1;
    draw_status_view(view, out);
    const TargetCopy cur = copy_target(target);
    draw_receiver_lines(out, cur.ip, cur.port, muted.load(), locked, outputs);
    std::fflush(out);
}

bool ConsoleLoop::cycle() {
    follow_route();
    take_device_request();
    report_refused_format();
    redraw();
    const int n = static_cast<int>(outputs.devices().size());
    switch (key_action(read_key(), locked)) {
        case KeyAction::quit:
            running.store(false);
            return false;
        case KeyAction::lock:
            locked = true;
            break;
        case KeyAction::unlock:
            locked = false;
            break;
        case KeyAction::toggle_mute:
            toggle_flag(muted);
            break;
        case KeyAction::previous_device:
            outputs.switch_output_device(wrapped_device_index(outputs.cursor(), -1, n));
            break;
        case KeyAction::next_device:
            outputs.switch_output_device(wrapped_device_index(outputs.cursor(), +1, n));
            break;
        case KeyAction::load_ffmpeg:  // the receiver loads no FFmpeg
        case KeyAction::none:
            break;
    }
    return true;
}

void ConsoleLoop::run() {
    while (running.load()) {
        if (!cycle()) return;
        std::this_thread::sleep_for(kCycle);
    }
}

}  // namespace tw
