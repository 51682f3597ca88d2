// The README's tone without a microphone, run as written on a private sound
// server with the policy modules of the user's daemon: its commands set up a
// sine and the speakers, then a real sender and receiver carry the tone, each
// started on a terminal as a user starts it and driven through its pickers.
// The speakers' monitor must carry the tone only through the programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/audio/audio_capture.hpp"
#include "tests/support/command.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/readme_commands.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/tone.hpp"

namespace tw {
namespace {

using test::Heard;
using test::TerminalProgram;

// Generous limits: sanitizer builds on a loaded machine.
constexpr int kStartMs = 30000;
constexpr int kSoundMs = 20000;
constexpr int kRate = test::SinkListener::kRate;
constexpr int kChannels = test::SinkListener::kChannels;
const std::vector<double> kTone{440};

class ReadmeToneRecipe : public test::FreshNetnsTest {
protected:
    test::TempDir dir;
    std::unique_ptr<test::PulseServer> pulse;
    std::unique_ptr<TerminalProgram> sender, receiver;

    void SetUp() override {
        test::FreshNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // What the user's daemon loads besides its devices and protocols; its
        // null sink "auto_null" stands in for a machine without a sound card.
        pulse = std::make_unique<test::PulseServer>(std::vector<std::string>{
            "module-device-restore", "module-stream-restore", "module-card-restore", "module-augment-properties",
            "module-switch-on-port-available", "module-default-device-restore", "module-always-sink",
            "module-intended-roles", "module-suspend-on-idle", "module-position-event-sounds", "module-role-cork",
            "module-filter-heuristics", "module-filter-apply"});
        ASSERT_TRUE(pulse->ok()) << pulse->log();
    }

    // A copy of the program in a folder of its own, where its identity file lives.
    std::unique_ptr<TerminalProgram> launch(const std::string& program) {
        const std::string home = dir.file(program + "/");
        std::filesystem::create_directories(home);
        std::filesystem::copy_file(std::string(TW_BINARY_DIR "/bin/") + program, home + program);
        auto p = std::make_unique<TerminalProgram>(home + program, std::vector<std::string>{}, home + "err",
                                                   std::vector<std::string>{"TW_HUB=", test::child_tsan_options(home)});
        EXPECT_TRUE(p->started());
        return p;
    }

    // For failure messages: where the server's streams play, and what the programs showed.
    std::string state() const {
        std::string out, streams, sinks;
        pulse->pactl({"list", "short", "sinks"}, &sinks);
        pulse->pactl({"list", "short", "sink-inputs"}, &streams);
        out = "\n--- sinks:\n" + sinks + "--- sink inputs:\n" + streams;
        for (const auto* p : {sender.get(), receiver.get()}) {
            if (!p) continue;
            const std::string screen = p->screen();
            out += "--- stderr:\n" + p->err() + "\n--- screen end:\n" +
                   screen.substr(screen.size() > 1500 ? screen.size() - 1500 : 0) + "\n";
        }
        return out;
    }
};

TEST_F(ReadmeToneRecipe, WorksAsWritten) {
    const std::vector<std::string> commands = test::commands_of_section(
        test::read_file(TW_SOURCE_DIR "/README.md").value_or(""), "### A tone without a microphone");
    ASSERT_EQ(commands.size(), 4u);
    for (const std::string& c : commands) {
        SCOPED_TRACE(c);
        int code = -1;
        test::run_command(c, &code);
        ASSERT_EQ(code, 0);
    }

    // Before the programs: the speakers are silent, and the tone plays on its own sink.
    test::SinkListener speakers("speakers", 10000);
    ASSERT_TRUE(speakers.ok());
    const Heard before = test::hear(speakers.next(1000), kChannels, kRate, kTone);
    ASSERT_EQ(before.tone, Heard::kSilence)
        << before.level_dbfs << " dBFS on the speakers without the programs" << state();
    test::SinkListener tone("tone");
    ASSERT_TRUE(tone.ok());
    ASSERT_EQ(tone.wait_for(kTone, 0, kSoundMs).tone, 0) << state();

    // The sender lists its inputs at start-up; the user picks the tone's monitor by its number.
    sender = launch("tw_sender");
    const size_t picker = sender->wait_for_screen("Select INPUT device", kStartMs);
    ASSERT_NE(picker, std::string::npos) << state();
    ASSERT_NE(sender->wait_for_screen("Monitor of Tone", kStartMs, picker), std::string::npos) << state();
    const std::vector<DeviceInfo> sources = enumerate_capture_devices();
    size_t index = 0;
    while (index < sources.size() && sources[index].name != "Monitor of Tone") ++index;
    ASSERT_LT(index, 9u);
    sender->type(std::to_string(index + 1));
    ASSERT_NE(sender->wait_for_screen("\x1b[?1049h", kStartMs), std::string::npos) << state();
    EXPECT_NE(sender->wait_for_screen("Device : Monitor of Tone", kStartMs), std::string::npos) << state();

    // With no hub, the receiver lists the senders it finds and plays on the default sink.
    receiver = launch("tw_receiver");
    ASSERT_NE(receiver->wait_for_screen("Select sender [1-1] (or q to quit): ", kStartMs), std::string::npos)
        << state();
    receiver->type("1\r");
    const size_t playing = receiver->wait_for_screen("Status: unlocked", kStartMs);
    ASSERT_NE(playing, std::string::npos) << state();
    EXPECT_NE(receiver->wait_for_screen("Device : Speakers", kStartMs), std::string::npos) << state();

    // A steady 440 Hz on the speakers, whole, from the moment it arrives.
    ASSERT_EQ(speakers.wait_for(kTone, 0, kSoundMs).tone, 0) << state();
    const std::vector<int16_t> heard = speakers.next(3000);
    ASSERT_EQ(heard.size(), static_cast<size_t>(3 * kRate * kChannels));
    EXPECT_EQ(test::hear(heard, kChannels, kRate, kTone).tone, 0);
    size_t first_gap = 0;
    EXPECT_EQ(test::count_gaps(heard, kChannels, kRate, 2, &first_gap), 0u)
        << "the first begins " << first_gap * 1000 / kRate << " ms into the recording" << state();
    for (int channel = 0; channel < kChannels; ++channel) {
        SCOPED_TRACE(channel);
        const test::ToneMeasure m = test::measure_tone(heard, kChannels, channel, kRate, 0, heard.size() / kChannels);
        EXPECT_NEAR(m.frequency_hz, 440, 1);
        EXPECT_NEAR(m.peak_dbfs, -6, 1);
    }

    // Muted, the receiver plays nothing, and nothing else reaches the speakers.
    receiver->type("m");
    ASSERT_NE(receiver->wait_for_screen("MUTED", kStartMs, playing), std::string::npos) << state();
    ASSERT_EQ(speakers.wait_for(kTone, Heard::kSilence, kSoundMs).tone, Heard::kSilence) << state();
    EXPECT_EQ(test::hear(speakers.next(1000), kChannels, kRate, kTone).tone, Heard::kSilence) << state();

    for (auto* p : {receiver.get(), sender.get()}) {
        p->type("q");
        EXPECT_EQ(p->wait_exit(kStartMs), 0) << state();
    }
}

}  // namespace
}  // namespace tw
