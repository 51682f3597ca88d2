#pragma once
// The receiver's main loop once playback runs: follow the hub's route, carry
// out the hub's device requests, redraw the full-screen view and take a key,
// ten times a second.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "common/audio/device_info.hpp"
#include "common/console/key_action.hpp"
#include "common/status_view.hpp"
#include "receiver/hub_route_state.hpp"
#include "receiver/output_switch.hpp"
#include "receiver/receive_thread.hpp"
#include "receiver/sender_link.hpp"

namespace tw {

// Key codes of read_key: 0 for none, the character, or 1000 plus the letter
// of an arrow (L, U, R, D).
inline constexpr int kKeyLeft = 1076;
inline constexpr int kKeyUp = 1085;
inline constexpr int kKeyRight = 1082;
inline constexpr int kKeyDown = 1068;

// One key from standard input without waiting; 0 when none is pending or
// input has ended.
int read_key();

// What a key code asks of the loop: quit, lock, unlock, mute or a device step.
KeyAction key_action(int key, bool locked);

enum class RouteAction { keep, switch_to, clear };
// What a changed route asks of a receiver playing cur_ip:cur_port (empty: idle).
RouteAction decide_route(bool active, bool has_primary, const AssignedSender& primary, const std::string& cur_ip,
                         uint16_t cur_port);

// The view's title for the sender played: its slot in that sender's table
// when the handshake gave one (0: none), or no sender at all (empty ip).
void set_receiver_title(StatusView& view, uint16_t slot, const std::string& ip, uint16_t port);

// Flips the flag as one atomic step, so a hub mute that lands meanwhile is
// toggled rather than lost.
void toggle_flag(std::atomic<bool>& flag);

// The lines under the status view: sender, mute, and the device list (or,
// locked, the playing device).
void draw_receiver_lines(std::FILE* out, const std::string& sender_ip, uint16_t sender_port, bool muted, bool locked,
                         const OutputSwitcher& outputs);

struct ConsoleLoop {
    HubRouteState& route;
    SenderTarget& target;
    ReceiveContext& receive;
    OutputSwitcher& outputs;
    StatusView& view;
    std::atomic<bool>& muted;
    std::atomic<int>& pending_device_index;
    std::atomic<bool>& running;
    AudioFormat playing_format;
    std::FILE* out = stdout;
    std::FILE* messages = stderr;

    // Runs until `running` is cleared.
    void run();
    // One cycle without the wait; false when q was pressed.
    bool cycle();

    uint64_t last_generation = 0;
    bool locked = false;
    std::set<std::string> refused_senders;  // "ip:port" already told of

private:
    void follow_route();
    void take_device_request();
    void report_refused_format();
    void redraw();
};

}  // namespace tw
