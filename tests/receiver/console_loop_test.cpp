// The console loop's decisions and drawing, and one cycle of it against a
// route state, a sender target and output devices that the test controls.
#include "receiver/console_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket_handle.hpp"
#include "common/protocol/datagrams.hpp"
#include "receiver/jitter_ring.hpp"
#include "tests/support/file_capture.hpp"
#include "tests/support/stdin_pipe.hpp"

namespace tw {
namespace {

const std::string kMe = "c0c0c0c0-0000-4000-8000-00000000000a";

// Playback that plays nothing; whether it opens and starts is the test's call.
struct FakePlayback : AudioPlayback {
    const std::vector<std::string>* failing = nullptr;  // ids that do not open
    bool start_ok = true;
    bool running = false;
    std::vector<std::string>* log = nullptr;
    std::string id;

    bool open(const DeviceInfo& device, const AudioFormat&, uint32_t) override {
        id = device.id;
        if (log) log->push_back("open " + id);
        return std::find(failing->begin(), failing->end(), id) == failing->end();
    }
    bool start(std::function<size_t(int16_t*, size_t)>) override {
        if (log) log->push_back("start " + id);
        running = start_ok;
        return start_ok;
    }
    void stop() override {
        if (log && running) log->push_back("stop " + id);
        running = false;
    }
    bool is_running() const override { return running; }
    AudioFormat format() const override { return {}; }
};

std::vector<DeviceInfo> three_devices() {
    std::vector<DeviceInfo> d(3);
    const char* names[] = {"Speakers", "Head\x1b[2Jset", "HDMI"};
    for (int i = 0; i < 3; ++i) {
        d[i].name = names[i];
        d[i].id = "dev" + std::to_string(i);
        d[i].channels = 2;
        d[i].sample_rate = 48000;
    }
    return d;
}

// Output devices whose ids in `failing` cannot be opened.
struct Outputs {
    explicit Outputs(std::vector<std::string> failing_ids = {}) : failing(std::move(failing_ids)) {
        switcher = std::make_unique<OutputSwitcher>(
            three_devices(), playing, AudioFormat{}, 960, [] { return PullCallback{}; }, view,
            [this] {
                auto p = std::make_unique<FakePlayback>();
                p->log = &log;
                p->failing = &failing;
                return p;
            });
    }
    std::vector<std::string> failing;
    std::vector<std::string> log;
    StatusView view;
    std::atomic<int> playing{0};
    std::unique_ptr<OutputSwitcher> switcher;
};

TEST(ConsoleKeys, Actions) {
    struct Row {
        int key;
        bool locked;
        KeyAction action;
    };
    const Row rows[] = {
        {'q', false, KeyAction::quit},
        {'Q', true, KeyAction::quit},
        {13, false, KeyAction::lock},
        {10, false, KeyAction::lock},
        {'u', true, KeyAction::unlock},
        {'U', true, KeyAction::unlock},
        {'m', true, KeyAction::toggle_mute},
        {'M', false, KeyAction::toggle_mute},
        {kKeyUp, false, KeyAction::previous_device},
        {kKeyDown, false, KeyAction::next_device},
        {kKeyUp, true, KeyAction::none},
        {kKeyDown, true, KeyAction::none},
        {kKeyLeft, false, KeyAction::none},
        {kKeyRight, false, KeyAction::none},
        {3, false, KeyAction::none},
        {0, false, KeyAction::none},
        {'x', false, KeyAction::none},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.key << (r.locked ? " locked" : ""));
        EXPECT_EQ(key_action(r.key, r.locked), r.action);
    }
}

TEST(ConsoleKeys, ReadKeyDecodesArrowsAndNeverWaits) {
    test::StdinPipe in;
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(read_key(), 0);
    in.write("\x1b[A\x1b[B\x1b[C\x1b[Dm");
    EXPECT_EQ(read_key(), kKeyUp);
    EXPECT_EQ(read_key(), kKeyDown);
    EXPECT_EQ(read_key(), kKeyRight);
    EXPECT_EQ(read_key(), kKeyLeft);
    EXPECT_EQ(read_key(), 'm');
    in.close_write();
    EXPECT_EQ(read_key(), 0) << "the end of input is no key";
}

TEST(RouteDecision, FollowsThePrimaryOnlyWhenTheHubHasARoute) {
    const AssignedSender b{"10.0.0.2", 4464};
    struct Row {
        const char* name;
        bool active, has_primary;
        std::string ip;
        uint16_t port;
        RouteAction action;
    };
    const Row rows[] = {
        {"no route: keep what plays", false, true, "10.0.0.1", 4464, RouteAction::keep},
        {"another primary", true, true, "10.0.0.1", 4464, RouteAction::switch_to},
        {"same address, other port", true, true, "10.0.0.2", 5000, RouteAction::switch_to},
        {"the same primary", true, true, "10.0.0.2", 4464, RouteAction::keep},
        {"idle, a primary comes back", true, true, "", 0, RouteAction::switch_to},
        {"no sender online", true, false, "10.0.0.1", 4464, RouteAction::clear},
        {"no sender online, already idle", true, false, "", 0, RouteAction::keep},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(decide_route(r.active, r.has_primary, b, r.ip, r.port), r.action);
    }
}

TEST(MuteToggle, AHubMuteBetweenTogglesIsNotLost) {
    std::atomic<bool> muted{false};
    toggle_flag(muted);
    EXPECT_TRUE(muted.load());
    toggle_flag(muted);
    EXPECT_FALSE(muted.load());
    // An even number of toggles racing a writer that only ever sets leaves it set
    // exactly when the writer's last store came after the last toggle, never a
    // value that neither wrote: each toggle flips what is there at that moment.
    std::atomic<bool> flag{false};
    std::thread hub([&] {
        for (int i = 0; i < 10000; ++i) flag.store(true);
    });
    for (int i = 0; i < 10000; ++i) toggle_flag(flag);
    hub.join();
    flag.store(true);
    toggle_flag(flag);
    EXPECT_FALSE(flag.load());
}

TEST(OutputSwitch, MakeBeforeBreakAndTheHubSeesTheDeviceThatPlays) {
    Outputs o({"dev2"});
    ASSERT_TRUE(o.switcher->open_current());
    ASSERT_TRUE(o.switcher->start_current());
    EXPECT_TRUE(o.switcher->switch_output_device(1));
    EXPECT_EQ(o.log, (std::vector<std::string>{"open dev0", "start dev0", "open dev1", "start dev1", "stop dev0"}));
    EXPECT_EQ(o.playing.load(), 1);
    EXPECT_EQ(o.switcher->cursor(), 1);
    EXPECT_STREQ(o.view.device, "Head\x1b[2Jset");

    // A device that does not open: the old one plays on and the hub is not told otherwise.
    o.log.clear();
    EXPECT_FALSE(o.switcher->switch_output_device(2));
    EXPECT_EQ(o.log, (std::vector<std::string>{"open dev2"}));
    EXPECT_EQ(o.playing.load(), 1);
    EXPECT_EQ(o.switcher->cursor(), 2);
    EXPECT_EQ(o.switcher->device_status(), (std::vector<std::string>{"", "", "unavailable"}));
    EXPECT_TRUE(o.switcher->playback()->is_running());

    // Outside the list nothing changes.
    EXPECT_FALSE(o.switcher->switch_output_device(7));
    EXPECT_FALSE(o.switcher->switch_output_device(-1));
    EXPECT_EQ(o.switcher->cursor(), 2);
    EXPECT_EQ(o.playing.load(), 1);

    // Back to a good one clears nothing but its own mark.
    EXPECT_TRUE(o.switcher->switch_output_device(0));
    EXPECT_EQ(o.switcher->device_status(), (std::vector<std::string>{"", "", "unavailable"}));
    EXPECT_EQ(o.playing.load(), 0);
}

TEST(ConsoleDrawing, SenderMuteAndDeviceLines) {
    Outputs o;
    ASSERT_TRUE(o.switcher->open_current());
    const std::string unlocked = test::captured_output(
        [&](std::FILE* f) { draw_receiver_lines(f, "10.0.0.5", 4464, false, false, *o.switcher); });
    EXPECT_EQ(unlocked.rfind("\x1b[K  Sender : \x1b[1;32m10.0.0.5:4464\x1b[0m\n"
                             "\x1b[K  Mute   : \x1b[2mlive\x1b[0m  (press 'm' to mute)\n\x1b[K\n",
                             0),
              0u)
        << unlocked;
    EXPECT_TRUE(
        unlocked.ends_with("\x1b[K  Status: unlocked  (arrow to switch, Enter to lock, m to mute, q to quit)\n"));
    EXPECT_EQ(unlocked.find("\x1b[2J"), std::string::npos) << "device names are made safe";

    ASSERT_TRUE(o.switcher->switch_output_device(1));
    const std::string locked =
        test::captured_output([&](std::FILE* f) { draw_receiver_lines(f, "", 0, true, true, *o.switcher); });
    EXPECT_EQ(locked,
              "\x1b[K  Sender : \x1b[1;33m(none \xe2\x80\x94 idle)\x1b[0m\n"
              "\x1b[K  Mute   : \x1b[1;31mMUTED\x1b[0m  (press 'm' to unmute)\n"
              "\x1b[K\n"
              "\x1b[K  Device: \x1b[1;32mHead?[2Jset\x1b[0m  (locked)\n"
              "\x1b[K  Press 'u' to unlock, 'm' to mute/unmute, q to quit\n"
              "\x1b[J");
}

// One console cycle at a time, against the real route state and sender target.
struct LoopRig {
    LoopRig() : outputs({"dev2"}) {
        route.set_own_uuid(kMe);
        EXPECT_TRUE(outputs.switcher->open_current());
        EXPECT_TRUE(retarget(target, receive, "10.0.0.1", 4464));
    }
    ~LoopRig() {
        std::fclose(screen);
        std::fclose(messages);
        std::free(screen_buf);
        std::free(messages_buf);
    }
    void assign(bool has_route, const std::vector<std::pair<std::string, uint16_t>>& senders) {
        AssignmentInfo a;
        a.uuid = kMe;
        a.has_route = has_route;
        for (const auto& [ip, port] : senders) a.entries.push_back({ip, port});
        const std::vector<uint8_t> d = build_assignment(a);
        TWPacketHeader h;
        std::memcpy(&h, d.data(), kHeaderSize);
        ASSERT_TRUE(route.apply_route_update(h, d.data() + kHeaderSize, d.size() - kHeaderSize));
    }
    // The messages of one more cycle.
    std::string cycle() {
        std::fflush(messages);
        const size_t start = messages_len;
        loop.cycle();
        std::fflush(messages);
        return std::string(messages_buf + start, messages_len - start);
    }
    std::string target_text() {
        std::lock_guard<std::mutex> lock(target.mutex);
        return target.ip + ":" + std::to_string(target.port);
    }

    test::StdinPipe keys;
    HubRouteState route;
    SenderTarget target;
    SocketHandle unused;
    JitterRing ring{64};
    ReceiveContext receive{unused, &ring, nullptr, 2, 48000};
    Outputs outputs;
    std::atomic<bool> muted{false};
    std::atomic<int> pending{-1};
    std::atomic<bool> running{true};
    char* screen_buf = nullptr;
    size_t screen_len = 0;
    char* messages_buf = nullptr;
    size_t messages_len = 0;
    std::FILE* screen = open_memstream(&screen_buf, &screen_len);
    std::FILE* messages = open_memstream(&messages_buf, &messages_len);
    ConsoleLoop loop{route,
                     target,
                     receive,
                     *outputs.switcher,
                     outputs.view,
                     muted,
                     pending,
                     running,
                     AudioFormat{48000, 2, 1},
                     screen,
                     messages,
                     0,
                     false,
                     {}};
};

TEST(ConsoleLoopCycle, FollowsTheRouteAndTheHubsRequests) {
    LoopRig rig;
    set_receiver_title(rig.outputs.view, 1, "10.0.0.1", 4464);
    EXPECT_STREQ(rig.outputs.view.title, "Tidewhistler RECEIVER #1  <-  10.0.0.1:4464");
    EXPECT_EQ(rig.cycle(), "") << "no ASSIGNMENT yet";

    rig.assign(true, {{"10.0.0.1", 4464}, {"10.0.0.9", 4464}});
    EXPECT_EQ(rig.cycle(), "") << "the first one names what plays";
    rig.assign(false, {{"10.0.0.2", 4464}});
    EXPECT_EQ(rig.cycle(), "") << "no route: keep the sender";
    EXPECT_EQ(rig.target_text(), "10.0.0.1:4464");

    rig.assign(true, {{"10.0.0.2", 5000}});
    EXPECT_EQ(rig.cycle(), "\n[hub] switched to 10.0.0.2:5000\n");
    EXPECT_EQ(rig.receive.grace.load(), kLossGrace);
    EXPECT_STREQ(rig.outputs.view.title, "Tidewhistler RECEIVER  <-  10.0.0.2:5000") << "the sender that plays";
    EXPECT_EQ(rig.cycle(), "") << "acted on once";

    rig.assign(true, {});
    EXPECT_EQ(rig.cycle(), "\n[hub] route cleared by admin (disconnecting)\n");
    EXPECT_EQ(rig.target_text(), ":0");
    EXPECT_STREQ(rig.outputs.view.title, "Tidewhistler RECEIVER");
    rig.assign(true, {{"", 4464}});  // no usable entry: the same empty route
    EXPECT_EQ(rig.cycle(), "");
    rig.assign(true, {{"not-an-ip", 4464}});
    EXPECT_EQ(rig.cycle(), "") << "a bad address is left alone silently";
    EXPECT_EQ(rig.target_text(), ":0");
    rig.assign(true, {{"10.0.0.3", 4464}});
    EXPECT_EQ(rig.cycle(), "\n[hub] switched to 10.0.0.3:4464\n");

    rig.pending = 7;
    EXPECT_EQ(rig.cycle(), "\n[hub] could not switch to device index 7\n");
    rig.pending = 2;
    EXPECT_EQ(rig.cycle(), "\n[hub] could not switch to device index 2\n");
    EXPECT_EQ(rig.outputs.playing.load(), 0);
    rig.pending = 1;
    EXPECT_EQ(rig.cycle(), "\n[hub] output device set to 'Head?[2Jset'\n");
    EXPECT_EQ(rig.pending.load(), -1);
}

TEST(ConsoleLoopCycle, KeysAndAudioOfAnotherFormat) {
    LoopRig rig;
    rig.keys.write("m");
    rig.cycle();
    EXPECT_TRUE(rig.muted.load());
    rig.keys.write("\x1b[B");
    rig.cycle();
    EXPECT_EQ(rig.outputs.playing.load(), 1);
    rig.keys.write("\r\x1b[B");
    rig.cycle();
    rig.cycle();
    EXPECT_EQ(rig.outputs.playing.load(), 1) << "locked";
    rig.keys.write("q");
    rig.cycle();
    EXPECT_FALSE(rig.running.load());

    // Told once per sender, and only about the one playing.
    uint32_t ip = 0;
    ASSERT_TRUE(net::parse_ipv4("10.0.0.1", ip));
    rig.receive.note_refused({ip, 44100, 2});
    EXPECT_EQ(rig.cycle(),
              "\n[hub] 10.0.0.1:4464 sends 44100 Hz, 2 ch, but 48000 Hz, 2 ch is playing: its audio is left out; "
              "restart the receiver to play it\n");
    rig.receive.note_refused({ip, 44100, 2});
    EXPECT_EQ(rig.cycle(), "");
    uint32_t other = 0;
    ASSERT_TRUE(net::parse_ipv4("10.0.0.8", other));
    rig.receive.note_refused({other, 44100, 1});
    EXPECT_EQ(rig.cycle(), "") << "not the sender that plays";
}

}  // namespace
}  // namespace tw
