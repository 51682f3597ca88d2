#include "sender/sender_console.hpp"

#include <gtest/gtest.h>

#include "sender/sender_banner.hpp"

namespace tw {
namespace {

TEST(SenderConsole, KeysAndTheLock) {
    struct Row {
        const char* name;
        Key key;
        bool locked_before, ffmpeg_loaded;
        KeyAction action;
        bool locked_after;
    };
    const Key up{KeyKind::up, 0}, down{KeyKind::down, 0};
    auto ch = [](unsigned char c) { return Key{KeyKind::character, c}; };
    const Row rows[] = {
        {"q", ch('q'), true, false, KeyAction::quit, true},
        {"Q unlocked", ch('Q'), false, false, KeyAction::quit, false},
        {"u unlocks", ch('u'), true, false, KeyAction::none, false},
        {"U unlocks", ch('U'), true, false, KeyAction::none, false},
        {"Enter locks", ch('\r'), false, false, KeyAction::none, true},
        {"line feed locks", ch('\n'), false, false, KeyAction::none, true},
        {"Up while locked", up, true, false, KeyAction::none, true},
        {"Down while locked", down, true, false, KeyAction::none, true},
        {"Up unlocked", up, false, false, KeyAction::previous_device, false},
        {"Down unlocked", down, false, false, KeyAction::next_device, false},
        {"Left", Key{KeyKind::left, 0}, false, false, KeyAction::none, false},
        {"f without FFmpeg", ch('f'), true, false, KeyAction::load_ffmpeg, true},
        {"F without FFmpeg", ch('F'), true, false, KeyAction::load_ffmpeg, true},
        {"f once loaded", ch('f'), true, true, KeyAction::none, true},
        {"Ctrl+S is only a key", ch(19), true, false, KeyAction::none, true},
        {"a key without a character", ch(0), false, false, KeyAction::none, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        bool locked = r.locked_before;
        EXPECT_EQ(sender_key_action(r.key, locked, r.ffmpeg_loaded), r.action);
        EXPECT_EQ(locked, r.locked_after);
    }
}

TEST(SenderConsole, AacLineAndPort) {
    EXPECT_EQ(aac_port_for(4464), 5464);
    EXPECT_EQ(aac_port_for(64600), 64);
    EXPECT_EQ(aac_banner_line(true, "127.0.0.1", "10.0.0.4", 5464),
              "  AAC stream  : \x1b[1;36mhttp://127.0.0.1:5464/stream.aac\x1b[0m  \x1b[2m(loopback only)\x1b[0m\n\n");
    EXPECT_EQ(aac_banner_line(true, "127.0.0.2", "10.0.0.4", 64),
              "  AAC stream  : \x1b[1;36mhttp://10.0.0.4:64/stream.aac\x1b[0m\n\n");
    EXPECT_EQ(aac_banner_line(false, "", "10.0.0.4", 5464),
              "  AAC stream  : \x1b[2mdisabled \xE2\x80\x94 FFmpeg not found\x1b[0m  "
              "\x1b[2m(apt install ffmpeg, then press 'f')\x1b[0m\n\n");
}

class SenderFrame : public ::testing::Test {
protected:
    std::atomic<bool> running{true};
    StatusView view;
    StreamServer stream{4464, 48000, 2};
    SenderSession session{running, stream, view, [] { return std::unique_ptr<AudioCapture>(); }};

    void SetUp() override {
        stream.set_status(&view);
        std::snprintf(view.device, sizeof view.device, "Mic");
        view.sample_rate.store(48000);
        view.channels.store(2);
        session.devices = {{"Mic", "a", 2, 48000, DeviceFlow::capture, true},
                           {"Evil\x1b]0;pwned\x07", "b", 1, 44100, DeviceFlow::capture, false}};
        session.device_status = {"", "unavailable"};
    }
};

TEST_F(SenderFrame, LockedLineAndListCarryNoControlBytesFromOutside) {
    session.input_device_index.store(1);
    const std::string locked = render_sender_frame(session, true);
    EXPECT_EQ(locked.rfind("\x1b[H", 0), 0u) << "drawn from the top of the screen";
    EXPECT_NE(locked.find("\x1b[2K\x1b[1;36m  Tidewhistler SENDER  |  waiting for receiver on :4464  |  0 AAC clients"),
              std::string::npos)
        << "the title is rewritten before each draw";
    const std::string tail =
        "\x1b[K\n\x1b[K  Device: \x1b[1;32mEvil?]0;pwned?\x1b[0m  (locked \xE2\x80\x94 press 'u' to unlock)\n\x1b[J";
    ASSERT_GE(locked.size(), tail.size());
    EXPECT_EQ(locked.substr(locked.size() - tail.size()), tail);
    EXPECT_EQ(locked.find('\x07'), std::string::npos);

    const std::string list = render_sender_frame(session, false);
    EXPECT_NE(list.find("Input device"), std::string::npos);
    EXPECT_NE(list.find("Evil?]0;pwned?"), std::string::npos);
    EXPECT_NE(list.find("[unavailable]"), std::string::npos);
    EXPECT_EQ(list.find('\x07'), std::string::npos);
}

}  // namespace
}  // namespace tw
