// tw_receiver as a whole: a copy of the program in a temporary folder (its
// identity file lives beside it), run on a pseudo-terminal in a fresh network
// namespace per test, against the suite's private sound server. Senders are
// real tw_sender programs capturing pipe sources that the test feeds with a
// pattern, or, for the faults a real sender does not show at will, the
// project's stream server fed with the same pattern on the test's side. What
// the receiver plays is recorded from the null sink's monitor and checked
// frame by frame.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/audio/device_layer.hpp"
#include "common/audio/pulse/pulse_capture.hpp"
#include "common/audio/pulse/pulse_playback.hpp"
#include "common/identity/host_label.hpp"
#include "common/identity/identity_file.hpp"
#include "common/mdns/mdns_advertiser.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/reporter/hub_reporter.hpp"
#include "receiver/receiver_options.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/pattern_feed.hpp"
#include "tests/support/pattern_sender.hpp"
#include "tests/support/pcm_recorder.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using nlohmann::json;
using test::ms_since;
using test::on_screen;
using test::PatternFeed;
using test::PatternRun;
using test::PatternSender;
using test::TerminalProgram;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 15000;  // sanitizer builds start slowly
constexpr int kSoundMs = 20000;  // a sink plays what the ring held (2.5 s at most) first
// A switch of sender, from the hub's new route to the receiver's line saying so.
constexpr int kSwitchMs = 1500;
constexpr size_t kRate = 48000;
// The real senders' input devices, by their number in the sender's picker.
constexpr int kFeedA = 1, kFeedB = 2;
const std::string kSenderA = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string kSenderB = "bbbbbbbb-2222-4222-8222-222222222222";
const std::string kNobody = "cccccccc-3333-4333-8333-333333333333";
const std::string kReceiver = "dddddddd-4444-4444-8444-444444444444";

json routes_to(const std::string& primary) {
    return {{"version", 1},
            {"routes", json::array({json{{"receiver_uuid", kReceiver},
                                         {"receiver_name", "Den"},
                                         {"primary_sender_uuid", primary},
                                         {"fallback_sender_uuids", json::array()}}})}};
}

// This receiver as the hub's API shows it (null until it is there).
json hub_receiver() {
    const test::HttpReply r = test::http_request(4466, "GET", "/api/status");
    if (r.status != 200) return nullptr;
    const json status = json::parse(r.body);
    for (const json& e : status["receivers"])
        if (e["uuid"] == kReceiver) return e;
    return nullptr;
}

// Waits until the hub shows the receiver with `key` equal to `value`.
bool hub_shows(const std::string& key, const json& value) {
    return test::wait_until(
        [&] {
            const json e = hub_receiver();
            return !e.is_null() && e[key] == value;
        },
        10000);
}

// Waits until `n` more STATUS reports of this receiver have reached the hub
// (its packet count moves with each while a sender plays).
bool wait_for_reports(int n) {
    json last = hub_receiver();
    int seen = 0;
    return test::wait_until(
        [&] {
            const json e = hub_receiver();
            if (e.is_null() || last.is_null() || e["packets_rx"] == last["packets_rx"]) {
                if (last.is_null()) last = e;
                return false;
            }
            last = e;
            return ++seen >= n;
        },
        10000, 20);
}

std::string usage_error(const std::string& option) { return "Unknown option: " + option + "\n" + kReceiverUsage; }

// Records a sink's monitor for the whole test. An idle null sink may sleep
// for a second or two before it takes a new stream, long enough to fill the
// receiver's ring for good; a stream of silence keeps it awake (and adds
// nothing to what it plays).
class SinkTap {
public:
    explicit SinkTap(const std::string& sink) {
        ok_ = awake_.open(test::device_with_id(sink), {48000, 2, 1}, 960) &&
              awake_.start([](int16_t*, size_t) -> size_t { return 0; }) &&
              monitor_.open(test::device_with_id(sink + ".monitor"), {48000, 2, 1}, 960) &&
              monitor_.start([this](const int16_t* samples, size_t frames) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  if (wanted_ > 0) samples_.insert(samples_.end(), samples, samples + 2 * frames);
              });
    }
    ~SinkTap() {
        monitor_.stop();
        awake_.stop();
    }
    bool ok() const { return ok_; }
    // The next `frames` frames the sink plays (fewer when it stalls for 20 s).
    std::vector<int16_t> take(size_t frames) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            samples_.clear();
            wanted_ = frames;
        }
        test::wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return samples_.size() >= 2 * frames;
            },
            20000);
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_ = 0;
        std::vector<int16_t> out(samples_.begin(), samples_.begin() + std::min(samples_.size(), 2 * frames));
        return out;
    }

private:
    PulsePlayback awake_;
    PulseCapture monitor_;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    size_t wanted_ = 0;
};

class ReceiverProgram : public test::FreshNetnsTest {
protected:
    test::TempDir dir;
    std::string exe;
    std::unique_ptr<test::PulseServer> pulse;
    std::map<std::string, std::unique_ptr<SinkTap>> taps;

    void TearDown() override { taps.clear(); }

    void SetUp() override {
        test::FreshNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        exe = dir.file("tw_receiver");
        std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_receiver", exe);
    }

    // With `tapped`, every sink is recorded (and kept awake) from the start.
    void start_sound_server(bool tapped = true) {
        pulse = std::make_unique<test::PulseServer>(std::vector<std::string>{
            "module-pipe-source source_name=feed_a file={dir}/feed_a format=s16le rate=48000 channels=2 "
            "source_properties=device.description=Feed-A",
            "module-pipe-source source_name=feed_b file={dir}/feed_b format=s16le rate=48000 channels=2 "
            "source_properties=device.description=Feed-B",
            "module-null-sink sink_name=out_a rate=48000 channels=2 sink_properties=device.description=Speakers",
            "module-null-sink sink_name=out_b rate=48000 channels=2 sink_properties=device.description=Headset"});
        ASSERT_TRUE(pulse->ok()) << pulse->log();
        ASSERT_EQ(pulse->pactl({"set-default-sink", "out_a"}), 0);
        if (!tapped) return;
        for (const char* sink : {"out_a", "out_b"}) {
            taps[sink] = std::make_unique<SinkTap>(sink);
            ASSERT_TRUE(taps[sink]->ok());
        }
    }

    // A real tw_sender on stream port `port`, from a folder of its own (its
    // identity file lives there), capturing input device `device` once its
    // picker shows; back when its full-screen view is up.
    std::unique_ptr<TerminalProgram> start_sender(uint16_t port, int device, std::vector<std::string> args = {},
                                                  const std::string& uuid = "") {
        const std::string home = dir.file("sender_" + std::to_string(port) + "/");
        std::filesystem::create_directories(home);
        std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_sender", home + "tw_sender");
        // A sender on another port than 4464 keeps its identity in a file of its own.
        const std::string id_file = port == 4464 ? "tide_whistle_id_sender" : "tide_whistle_id_sender_" + std::to_string(port);
        if (!uuid.empty()) test::write_file(home + id_file, uuid + "\n\n");
        args.push_back(std::to_string(port));
        auto p = std::make_unique<TerminalProgram>(home + "tw_sender", args, home + "sender.err",
                                                   std::vector<std::string>{"TW_HUB=", test::child_tsan_options(home)});
        EXPECT_NE(p->wait_for_screen("Select INPUT device", kStartMs), std::string::npos) << p->screen() << p->err();
        p->type(std::to_string(device));
        EXPECT_NE(p->wait_for_screen("\x1b[?25l\x1b[?1049h", kStartMs), std::string::npos) << p->screen() << p->err();
        return p;
    }

    // Standard error goes to `err_file` in the test's folder.
    std::unique_ptr<TerminalProgram> start(const std::vector<std::string>& args, std::vector<std::string> env = {},
                                           const std::string& err_file = "receiver.err") {
        env.push_back(test::child_tsan_options(dir.path()));
        auto p = std::make_unique<TerminalProgram>(exe, args, dir.file(err_file), env);
        EXPECT_TRUE(p->started());
        return p;
    }

    // Starts the receiver on a sender and waits until it plays.
    std::unique_ptr<TerminalProgram> start_playing(const std::vector<std::string>& args,
                                                   std::vector<std::string> env = {},
                                                   const std::string& err_file = "receiver.err") {
        auto p = start(args, std::move(env), err_file);
        EXPECT_NE(p->wait_for_screen(" ready.\r\n", kStartMs), std::string::npos) << p->screen() << p->err();
        EXPECT_NE(p->wait_for_screen("Status: unlocked", kStartMs), std::string::npos) << p->err();
        return p;
    }

    // `seconds` of what the sink plays from now on.
    std::vector<int16_t> record(const std::string& sink, double seconds) {
        return taps.at(sink)->take(static_cast<size_t>(seconds * kRate));
    }

    // The sink plays sender `tag` without a gap once the first 300 ms are past.
    void expect_plays(const std::string& sink, int tag) {
        const std::vector<int16_t> s = record(sink, 1.5);
        const PatternRun run = test::find_pattern_run(s, kRate * 3 / 10);
        EXPECT_EQ(run.tag, tag);
        EXPECT_LE(run.first, kRate * 3 / 10 + kRate / 10) << "late start";
        const size_t end = run.first + run.frames;
        std::string around;
        for (size_t f = end > 3 ? end - 3 : 0; f < end + 5 && 2 * f + 1 < s.size(); ++f)
            around += std::to_string(s[2 * f]) + "/" + std::to_string(s[2 * f + 1]) + " ";
        EXPECT_EQ(end, s.size() / 2) << "the sound broke off: " << around;
    }

    void expect_silent(const std::string& sink) {
        const std::vector<int16_t> s = record(sink, 1.0);
        EXPECT_TRUE(test::silent(s, kRate * 3 / 10, s.size() / 2));
    }

    // q, then a clean exit with the terminal as it was.
    void quit(TerminalProgram& p) {
        p.type("q");
        EXPECT_EQ(p.wait_exit(10000), 0) << p.err();
        expect_terminal_restored(p);
    }
    // Waits until the sink carries sender `tag` (what the ring held of the one before has played out).
    bool wait_for_sender(const std::string& sink, int tag) {
        return test::wait_until(
            [&] {
                const std::vector<int16_t> s = record(sink, 0.3);
                return test::find_pattern_run(s, 0).tag == tag;
            },
            10000);
    }
    bool wait_for_silence(const std::string& sink) {
        return test::wait_until(
            [&] {
                const std::vector<int16_t> s = record(sink, 0.3);
                return test::silent(s, 0, s.size() / 2);
            },
            10000);
    }

    // Routes the receiver to `sender` through the hub's API and waits for its
    // line saying it switched to `address`: within kSwitchMs of the request.
    void route_and_switch(const TerminalProgram& rx, const std::string& sender, const std::string& address) {
        const auto routed = Clock::now();
        const test::HttpReply r = test::http_request(4466, "PUT", "/api/config", routes_to(sender).dump());
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(rx.wait_for_err("\n[hub] switched to " + address + "\n", kStartMs)) << rx.err();
        const int64_t switch_ms = ms_since(routed);
        RecordProperty("switch_ms", static_cast<int>(switch_ms));
        EXPECT_LE(switch_ms, kSwitchMs);
    }

    // tw_hub on its default ports, a copy beside the receiver.
    std::unique_ptr<test::ProgramProcess> start_hub(const std::string& routes = "") {
        const std::string hub_exe = dir.file("tw_hub");
        if (!std::filesystem::exists(hub_exe)) std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_hub", hub_exe);
        if (!routes.empty()) test::write_file(dir.file("tide_whistle_hub.json"), routes);
        auto hub = std::make_unique<test::ProgramProcess>(hub_exe, std::vector<std::string>{}, dir.file("hub.out"),
                                                          dir.file("hub.err"));
        EXPECT_TRUE(hub->wait_for_output("Hub running. Press Ctrl-C to stop.\n", kStartMs)) << hub->err();
        return hub;
    }
    // This receiver's identity, fixed before its first start; a receiver
    // given a --name keeps its own.
    void give_identity(const std::string& uuid, const std::string& name = "") {
        test::write_file(dir.file(name.empty() ? "tide_whistle_id_receiver" : "tide_whistle_id_receiver_" + name),
                         uuid + "\n\n");
    }

    void expect_terminal_restored(const TerminalProgram& p) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios fresh{};
        tcgetattr(slave, &fresh);
        close(slave);
        close(master);
        EXPECT_EQ(p.local_flags(), fresh.c_lflag);
        EXPECT_EQ(p.input_flags(), fresh.c_iflag);
        const std::string screen = p.screen();
        const size_t hidden = screen.rfind("\x1b[?25l");
        if (hidden != std::string::npos) {
            EXPECT_NE(screen.find("\x1b[?25h", hidden), std::string::npos);
        }
    }
};

TEST_F(ReceiverProgram, CommandLineAndBanner) {
    // No sound server: the run ends right after the banner, which shows what the options made.
    setenv("PULSE_SERVER", ("unix:" + dir.path() + "none").c_str(), 1);
    const std::string label = host_label();
    auto banner = [&](const std::string& target, const std::string& sizes, const std::string& name,
                      const std::string& hub_line) {
        return "\n\x1b[1mTidewhistler Receiver\x1b[0m \x1b[2mv1.1.0+107\x1b[0m  ->  " + target + "  |  " + sizes +
               "  |  " + audio_backend_name() + "\n  Identity    : \x1b[2m{uuid}\x1b[0m  (\x1b[1m" + name +
               "\x1b[0m)\n" + hub_line + "\n" + "\x1b[?25h";  // the exit handler shows the cursor
    };
    struct Row {
        std::vector<std::string> args;
        int code;
        std::string out, err;
        std::string identity_file = "tide_whistle_id_receiver";  // a named receiver keeps its own
    };
    const Row rows[] = {
        {{"--bogus", "--version"}, 0, "tw_receiver 1.1.0+107\n", ""},
        {{"10.0.0.5", "-v"}, 0, "tw_receiver 1.1.0+107\n", ""},
        {{"--bogus"}, 2, "", usage_error("--bogus")},
        {{"--hub"}, 2, "", usage_error("--hub")},
        {{"--name"}, 2, "", usage_error("--name")},
        {{"10.0.0.5", "5000", "-5"}, 2, "", usage_error("-5")},
        {{"-\x1b[2J\xe2\x80\xae"}, 2, "", usage_error("-?[2J?")},
        {{"10.0.0.5"},
         1,
         banner("10.0.0.5:4464", "buffer 20ms  prefill 50ms", label, ""),
         "No output devices found.\n"},
        {{"10.0.0.5", "5000", "1", "900"},
         1,
         banner("10.0.0.5:5000", "buffer 2ms  prefill 500ms", label, ""),
         "No output devices found.\n"},
        {{"--name=Den", "--hub", "10.0.0.2:5000", "10.0.0.5", "70000", "abc", "99999999999"},
         1,
         banner("10.0.0.5:4464", "buffer 2ms  prefill 500ms", "Den",
                "  Hub         : \x1b[1;36m10.0.0.2:5000\x1b[0m\n"),
         "No output devices found.\n",
         "tide_whistle_id_receiver_Den"},
        {{"--name", "Den", "--hub=10.0.0.2", "--name=Attic", "10.0.0.5", "4464", "250"},
         1,
         banner("10.0.0.5:4464", "buffer 200ms  prefill 50ms", "Attic", "  Hub         : \x1b[1;36m10.0.0.2\x1b[0m\n"),
         "No output devices found.\n",
         "tide_whistle_id_receiver_Attic"},
        // Echoes of the command line are text.
        {{"--name", "Den\x1b]0;x\x07", "--hub", "10.0.0.2\x1b[2J", "10.0.0.5\x1b[31m"},
         1,
         banner("10.0.0.5?[31m:4464", "buffer 20ms  prefill 50ms", "Den?]0;x?",
                "  Hub         : \x1b[1;36m10.0.0.2?[2J\x1b[0m\n"),
         "No output devices found.\n",
         "tide_whistle_id_receiver_Den%1B%5D0%3Bx%07"},
        {{"--hub", "\x1b[2J:4465"},
         1,
         "Asking hub ?[2J:4465 for assignment... no response (hub down or unreachable).\n"
         "Falling back to interactive selection.\n"
         "Searching for Tidewhistler senders on LAN...\n"
         "\rScanning... attempt 1  (press q to quit)   \rNo senders found. Retrying in 5s...  (press q to quit)   ",
         "hub_bootstrap: invalid hub IP '?[2J'\n\nNo sender chosen: standard input ended before a choice was made.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const test::ProgramRun run = test::run_program(exe, r.args, dir.path());
        EXPECT_EQ(run.exit_code, r.code);
        std::string out = r.out;
        const size_t at = out.find("{uuid}");
        if (at != std::string::npos) out.replace(at, 6, read_identity_file(dir.file(r.identity_file)).uuid);
        EXPECT_EQ(run.out, out);
        // The sound layer may say first that it found no server.
        EXPECT_TRUE(run.err.size() >= r.err.size() && run.err.ends_with(r.err)) << run.err;
    }

    // With an output device the address is read, and a bad one is shown as text.
    start_sound_server(/*tapped=*/false);
    const test::ProgramRun run = test::run_program(exe, {"10.0.0.5\x1b[31m"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with("Bad sender IP: 10.0.0.5?[31m\n")) << run.err;
}

TEST_F(ReceiverProgram, PlaysTheSenderMutesAndQuits) {
    start_sound_server();
    auto sender = start_sender(5000, kFeedA);
    PatternFeed feed(pulse->path("feed_a"), 1);
    ASSERT_TRUE(feed.ok());
    auto rx = start_playing({"127.0.0.1", "5000", "100", "500"});
    const std::string head = rx->screen();
    EXPECT_NE(head.find(on_screen("Connecting to sender at 127.0.0.1:5000 ...\nConnected. Stream: 48000 Hz, 2 ch, "
                                  "PCM16\n\nBuffering... (press 'q' to quit) ready.\n")),
              std::string::npos);
    EXPECT_NE(rx->wait_for_screen("Tidewhistler RECEIVER #1  <-  127.0.0.1:5000", kStartMs), std::string::npos);
    expect_plays("out_a", 1);

    // Muted: the sink goes silent while the meters still show the stream.
    const size_t before = rx->screen().size();
    rx->type("m");
    const size_t muted_at = rx->wait_for_screen("\x1b[1;31mMUTED\x1b[0m  (press 'm' to unmute)", kStartMs, before);
    ASSERT_NE(muted_at, std::string::npos);
    expect_silent("out_a");
    const size_t meter = rx->wait_for_screen("  L [", kStartMs, muted_at);
    ASSERT_NE(meter, std::string::npos);
    EXPECT_EQ(rx->screen().compare(meter, 2, "\x1b["), 0) << "the left meter is empty while muted";

    rx->type("M");
    ASSERT_NE(rx->wait_for_screen("\x1b[2mlive\x1b[0m  (press 'm' to mute)", kStartMs, muted_at), std::string::npos);
    expect_plays("out_a", 1);
    quit(*rx);
    EXPECT_TRUE(rx->screen().ends_with(on_screen("\x1b[?1049l\x1b[?25h\nReceiver stopped.\n\x1b[?25h")));
}

// As a user starts it: the receiver's output is idle, and an idle sink may
// take its first audio a second or two after the stream starts (a device
// switched to may do the same). What queued up meanwhile neither stays as
// latency nor runs the ring over: once the sink plays, the sound is whole.
TEST_F(ReceiverProgram, PlaysWholeFromAnIdleSinkAndAfterASwitchToAnother) {
    start_sound_server(/*tapped=*/false);
    auto sender = start_sender(5000, kFeedA);
    PatternFeed feed(pulse->path("feed_a"), 1);
    ASSERT_TRUE(feed.ok());
    // Heard from 1 s after the sink was told to play (at `told`), for 3 s.
    auto heard_whole = [&](const std::string& sink, Clock::time_point told) {
        // Left idle for a second meanwhile (the tap would wake it): audio queues up.
        test::wait_until([] { return false; }, 1000);
        taps[sink] = std::make_unique<SinkTap>(sink);
        ASSERT_TRUE(taps[sink]->ok());
        const int64_t recorded_from_ms = ms_since(told);
        const std::vector<int16_t> s = record(sink, 3.0);
        ASSERT_EQ(s.size(), 3 * kRate * 2);
        const PatternRun run = test::find_pattern_run(s, 0);
        EXPECT_EQ(run.tag, 1);
        EXPECT_TRUE(test::silent(s, 0, run.first)) << "before the sound starts";
        const int64_t first_ms = recorded_from_ms + static_cast<int64_t>(run.first * 1000 / kRate);
        RecordProperty("first_sound_ms_" + sink, static_cast<int>(first_ms));
        EXPECT_LE(first_ms, 2500) << "the sink started later than its idle block";
        EXPECT_EQ(run.first + run.frames, s.size() / 2)
            << "a gap or a jump " << double(run.first + run.frames) / kRate << " s into the recording";
    };

    auto rx = start_playing({"127.0.0.1", "5000"});  // the default buffer and prefill
    heard_whole("out_a", Clock::now());
    const size_t at = rx->screen().size();
    rx->type("\x1b[B");  // Down: the idle Headset
    ASSERT_NE(rx->wait_for_screen("\x1b[1;32m> Headset", kStartMs, at), std::string::npos);
    heard_whole("out_b", Clock::now());
    // Nothing was lost on the way: what waited for a device is skipped, not lost.
    const std::string screen = rx->screen();
    const size_t line = screen.rfind("Packets: ");
    ASSERT_NE(line, std::string::npos);
    const std::string packets = screen.substr(line, screen.find('\n', line) - line);
    EXPECT_EQ(packets.find(" lost"), std::string::npos) << packets;
    quit(*rx);
}

TEST_F(ReceiverProgram, FollowsTheHub) {
    start_sound_server();
    give_identity(kReceiver);
    auto hub = start_hub();
    // The hub knows a sender by the address its reports come from: A from 127.0.0.1, B from 10.77.0.1.
    PatternSender a(1), b(2);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.report_to("127.0.0.1", 4465, kSenderA, "Alpha"));
    ASSERT_TRUE(b.report_to("10.77.0.1", 4465, kSenderB, "Beta"));
    const std::string a_port = std::to_string(a.port()), b_port = std::to_string(b.port());

    auto rx = start_playing({"--hub", "127.0.0.1", "127.0.0.1", a_port, "100", "500"});
    EXPECT_NE(rx->screen().find(on_screen("  Hub         : \x1b[1;36m127.0.0.1\x1b[0m\n\n")), std::string::npos);
    ASSERT_TRUE(hub_shows("state", "streaming")) << test::http_request(4466, "GET", "/api/status").body;
    json e = hub_receiver();
    EXPECT_EQ(e["current_peer_ip"], "127.0.0.1");
    EXPECT_EQ(e["current_peer_port"], a.port());
    EXPECT_EQ(e["muted"], false);
    EXPECT_EQ(e["selected_device_index"], 0);
    EXPECT_EQ(e["sample_rate"], 48000);
    EXPECT_GT(e["packets_rx"].get<int>(), 0);
    ASSERT_EQ(e["output_devices"].size(), 2u);
    EXPECT_EQ(e["output_devices"][0]["name"], "Speakers");
    EXPECT_EQ(e["output_devices"][1]["name"], "Headset");
    expect_plays("out_a", 1);

    // A new route moves the receiver to B.
    ASSERT_NO_FATAL_FAILURE(route_and_switch(*rx, kSenderB, "10.77.0.1:" + b_port));
    EXPECT_NE(rx->wait_for_screen("\x1b[1;36m  Tidewhistler RECEIVER  <-  10.77.0.1:" + b_port + "\x1b[0m", kStartMs),
              std::string::npos)
        << "the title names the sender that plays";
    ASSERT_TRUE(wait_for_sender("out_a", 2));
    expect_plays("out_a", 2);
    EXPECT_TRUE(hub_shows("current_peer_ip", "10.77.0.1"));

    // Mute and device selection from the API.
    test::HttpReply r =
        test::http_request(4466, "POST", "/api/mute", json{{"receiver_uuid", kReceiver}, {"muted", true}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(rx->wait_for_screen("\x1b[1;31mMUTED\x1b[0m", kStartMs), std::string::npos);
    EXPECT_TRUE(hub_shows("muted", true));
    EXPECT_TRUE(wait_for_silence("out_a"));
    r = test::http_request(4466, "POST", "/api/mute", json{{"receiver_uuid", kReceiver}, {"muted", false}}.dump());
    EXPECT_TRUE(hub_shows("muted", false));

    r = test::http_request(4466, "POST", "/api/select_device", json{{"receiver_uuid", kReceiver}, {"index", 7}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(rx->wait_for_err("\n[hub] could not switch to device index 7\n", kStartMs)) << rx->err();
    r = test::http_request(4466, "POST", "/api/select_device", json{{"receiver_uuid", kReceiver}, {"index", 1}}.dump());
    EXPECT_TRUE(rx->wait_for_err("\n[hub] output device set to 'Headset'\n", kStartMs)) << rx->err();
    EXPECT_TRUE(hub_shows("selected_device_index", 1));
    ASSERT_TRUE(wait_for_sender("out_b", 2));
    EXPECT_TRUE(wait_for_silence("out_a"));

    // A device that cannot be opened any more: the hub goes on seeing the one that plays.
    std::string modules;
    ASSERT_EQ(pulse->pactl({"list", "short", "modules"}, &modules), 0);
    const size_t at = modules.find("sink_name=out_a");
    ASSERT_NE(at, std::string::npos);
    const size_t line = modules.rfind('\n', at);
    const std::string module_index = modules.substr(
        line == std::string::npos ? 0 : line + 1,
        modules.find('\t', line == std::string::npos ? 0 : line + 1) - (line == std::string::npos ? 0 : line + 1));
    taps.erase("out_a");
    ASSERT_EQ(pulse->pactl({"unload-module", module_index}), 0);
    r = test::http_request(4466, "POST", "/api/select_device", json{{"receiver_uuid", kReceiver}, {"index", 0}}.dump());
    EXPECT_TRUE(rx->wait_for_err("\n[hub] could not switch to device index 0\n", kStartMs)) << rx->err();
    EXPECT_NE(rx->wait_for_screen("[unavailable]", kStartMs), std::string::npos);
    ASSERT_TRUE(wait_for_reports(2));
    EXPECT_EQ(hub_receiver()["selected_device_index"], 1);
    expect_plays("out_b", 2);

    // A route whose only sender is offline idles the receiver.
    r = test::http_request(4466, "PUT", "/api/config", routes_to(kNobody).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(rx->wait_for_err("\n[hub] route cleared by admin (disconnecting)\n", kStartMs)) << rx->err();
    EXPECT_NE(rx->wait_for_screen("(none \xe2\x80\x94 idle)", kStartMs), std::string::npos);
    EXPECT_TRUE(hub_shows("state", "idle")) << hub_receiver().dump();
    EXPECT_TRUE(wait_for_silence("out_b"));

    rx->signal(SIGTERM);
    EXPECT_EQ(rx->wait_exit(10000), 0) << rx->err();
    expect_terminal_restored(*rx);
    EXPECT_NE(rx->screen().find(on_screen("\x1b[?1049l\x1b[?25h\nReceiver stopped.\n")), std::string::npos);
}

// A sender the hub names again a moment after it was left plays again at
// once: after an offline primary, and after another sender that had sent
// nothing yet.
TEST_F(ReceiverProgram, ComesBackAtOnceToTheSenderItJustLeft) {
    start_sound_server();
    give_identity(kReceiver);
    auto hub = start_hub();
    PatternSender a(1);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.report_to("127.0.0.1", 4465, kSenderA, "Alpha"));
    // B is known to the hub but never sends: its stream port takes SUBSCRIBEs and answers nothing.
    test::UdpPeer b_port("10.77.0.1");
    HubReporter b;
    ASSERT_TRUE(b.start({.hub_ip = "10.77.0.1",
                         .hub_port = 4465,
                         .role = kRoleSender,
                         .uuid = kSenderB,
                         .hostname = "quiet-host",
                         .name = "Beta",
                         .port = b_port.port(),
                         .snapshot_fn = [] { return HubStatusSnapshot{}; },
                         .packet_fn = nullptr}));
    ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(kSenderA).dump()).status, 200);
    auto rx = start_playing({"--hub", "127.0.0.1", "127.0.0.1", std::to_string(a.port()), "100", "500"});
    ASSERT_TRUE(hub_shows("state", "streaming"));
    expect_plays("out_a", 1);
    const std::string back_to_a = "\n[hub] switched to 127.0.0.1:" + std::to_string(a.port()) + "\n";

    struct Away {
        const char* name;
        std::string primary, told;
    };
    const Away aways[] = {
        {"to an offline primary", kNobody, "\n[hub] route cleared by admin (disconnecting)\n"},
        {"to a sender that has sent nothing yet", kSenderB,
         "\n[hub] switched to 10.77.0.1:" + std::to_string(b_port.port()) + "\n"},
    };
    for (const Away& away : aways) {
        SCOPED_TRACE(away.name);
        const std::string err_before = rx->err();
        ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(away.primary).dump()).status, 200);
        ASSERT_TRUE(rx->wait_for_err(err_before + away.told, kStartMs)) << rx->err();
        // Back once what the ring held has played out, well inside the 3 s a
        // sender keeps the receiver.
        ASSERT_TRUE(wait_for_silence("out_a"));
        ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(kSenderA).dump()).status, 200);
        ASSERT_TRUE(rx->wait_for_err(err_before + away.told + back_to_a, kStartMs)) << rx->err();
        // From that line on: silence, then the sender whole once its prefill
        // (500 ms) is buffered again, at once rather than when a bar on it ends.
        const std::vector<int16_t> s = record("out_a", 3.0);
        const PatternRun run = test::find_pattern_run(s, 0);
        EXPECT_EQ(run.tag, 1);
        EXPECT_TRUE(test::silent(s, 0, run.first));
        RecordProperty(std::string("back_ms_") + (away.primary == kNobody ? "idle" : "quiet"),
                       static_cast<int>(run.first * 1000 / kRate));
        EXPECT_LE(run.first, kRate * 3 / 2) << "kept out for a while";
        EXPECT_EQ(run.first + run.frames, s.size() / 2) << "the sound broke off";
    }
    b.stop();
    quit(*rx);
}

// Two senders run from one folder, on the default port and on another: two
// endpoints to the hub, each with its own record, and a route to each plays it.
TEST_F(ReceiverProgram, TwoSendersFromOneFolderAreTwoEndpoints) {
    start_sound_server();
    give_identity(kReceiver);
    auto hub = start_hub();
    const std::string home = dir.file("senders/");
    std::filesystem::create_directories(home);
    std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_sender", home + "tw_sender");
    std::vector<std::unique_ptr<TerminalProgram>> senders;
    for (const auto& [port, device] : {std::pair{4464, kFeedA}, std::pair{5000, kFeedB}}) {
        senders.push_back(std::make_unique<TerminalProgram>(
            home + "tw_sender", std::vector<std::string>{"--hub", "127.0.0.1", std::to_string(port)},
            home + "sender_" + std::to_string(port) + ".err",
            std::vector<std::string>{"TW_HUB=", test::child_tsan_options(home)}));
        TerminalProgram& p = *senders.back();
        ASSERT_NE(p.wait_for_screen("Select INPUT device", kStartMs), std::string::npos) << p.screen() << p.err();
        p.type(std::to_string(device));
        ASSERT_NE(p.wait_for_screen("\x1b[?25l\x1b[?1049h", kStartMs), std::string::npos) << p.err();
    }
    PatternFeed feed_a(pulse->path("feed_a"), 1), feed_b(pulse->path("feed_b"), 2);
    ASSERT_TRUE(feed_a.ok() && feed_b.ok());
    const std::string uuid_4464 = read_identity_file(home + "tide_whistle_id_sender").uuid;
    const std::string uuid_5000 = read_identity_file(home + "tide_whistle_id_sender_5000").uuid;
    ASSERT_FALSE(uuid_4464.empty());
    ASSERT_FALSE(uuid_5000.empty());
    EXPECT_NE(uuid_4464, uuid_5000);

    json listed;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const test::HttpReply r = test::http_request(4466, "GET", "/api/status");
            if (r.status != 200) return false;
            listed = json::parse(r.body)["senders"];
            return listed.size() == 2 && listed[0]["selected_device_index"] != listed[1]["selected_device_index"];
        },
        10000))
        << listed.dump();
    for (const json& s : listed) {
        SCOPED_TRACE(s.dump());
        const bool on_default = s["uuid"] == uuid_4464;
        EXPECT_TRUE(on_default || s["uuid"] == uuid_5000);
        EXPECT_EQ(s["port"], on_default ? 4464 : 5000);
        EXPECT_EQ(s["selected_device_index"], on_default ? kFeedA - 1 : kFeedB - 1);
        EXPECT_EQ(s["input_devices"].size(), 4u) << "each with its own device list: two feeds, two monitors";
        EXPECT_EQ(s["uuid_collision"], false);
    }

    auto rx = start_playing({"--hub", "127.0.0.1", "127.0.0.1", "4464", "100", "500"});
    expect_plays("out_a", 1);
    ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(uuid_5000).dump()).status, 200);
    EXPECT_TRUE(rx->wait_for_err("\n[hub] switched to 127.0.0.1:5000\n", kStartMs)) << rx->err();
    ASSERT_TRUE(wait_for_sender("out_a", 2));
    ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(uuid_4464).dump()).status, 200);
    EXPECT_TRUE(rx->wait_for_err("\n[hub] switched to 127.0.0.1:4464\n", kStartMs)) << rx->err();
    ASSERT_TRUE(wait_for_sender("out_a", 1));
    quit(*rx);
}

// Two receivers from one folder share its identity file until each has a
// name: the hub shows the shared one as a collision, the named ones as two.
TEST_F(ReceiverProgram, TwoReceiversFromOneFolderNeedANameEach) {
    start_sound_server();
    auto hub = start_hub();
    PatternSender a(1);
    ASSERT_TRUE(a.ok());
    auto receivers = [] {
        const test::HttpReply r = test::http_request(4466, "GET", "/api/status");
        return r.status == 200 ? json::parse(r.body)["receivers"] : json::array();
    };
    const std::string port = std::to_string(a.port());
    auto rx1 = start_playing({"--hub", "127.0.0.1", "127.0.0.1", port, "100", "500"});
    auto rx2 = start_playing({"--hub", "127.0.0.1", "127.0.0.1", port, "100", "500"});
    EXPECT_TRUE(test::wait_until(
        [&] {
            const json r = receivers();
            return r.size() == 1 && r[0]["uuid_collision"] == true;
        },
        10000))
        << receivers().dump();
    EXPECT_NE(hub->err().find("Two endpoints are sharing this identity."), std::string::npos) << hub->err();
    quit(*rx1);
    quit(*rx2);

    rx1 = start_playing({"--hub", "127.0.0.1", "--name", "Den", "127.0.0.1", port, "100", "500"});
    rx2 = start_playing({"--hub", "127.0.0.1", "--name", "Attic", "127.0.0.1", port, "100", "500"});
    EXPECT_TRUE(test::wait_until(
        [&] {
            const json r = receivers();
            int named = 0;
            for (const json& e : r) named += (e["name"] == "Den" || e["name"] == "Attic") && !e["uuid_collision"];
            return named == 2;
        },
        10000))
        << receivers().dump();
    EXPECT_TRUE(std::filesystem::exists(dir.file("tide_whistle_id_receiver_Den")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("tide_whistle_id_receiver_Attic")));
    quit(*rx1);
    quit(*rx2);
}

// Receivers on one machine each play into a sink of their own: PULSE_SINK
// names it, as it does for every client of the sound server, and the hub
// sees it as the receiver's default. A name that is no sink leaves the
// server's default, and the receiver says so.
TEST_F(ReceiverProgram, PlaysIntoTheSinkThatPulseSinkNames) {
    start_sound_server();  // out_a (Speakers) is the server's default
    give_identity(kReceiver, "Den");
    auto hub = start_hub();
    PatternSender a(1), b(2);
    ASSERT_TRUE(a.ok() && b.ok());
    auto den =
        start_playing({"--hub", "127.0.0.1", "--name", "Den", "127.0.0.1", std::to_string(a.port()), "100", "500"},
                      {"PULSE_SINK=out_b"}, "den.err");
    EXPECT_NE(den->wait_for_screen("\x1b[1;32m> Headset", kStartMs), std::string::npos) << den->screen();
    expect_plays("out_b", 1);
    expect_silent("out_a");
    ASSERT_TRUE(hub_shows("selected_device_index", 1)) << hub_receiver().dump();
    json e = hub_receiver();
    ASSERT_EQ(e["output_devices"].size(), 2u) << e.dump();
    EXPECT_EQ(e["output_devices"][0]["is_default"], false);
    EXPECT_EQ(e["output_devices"][1]["is_default"], true);

    auto attic =
        start_playing({"--hub", "127.0.0.1", "--name", "Attic", "127.0.0.1", std::to_string(b.port()), "100", "500"},
                      {"PULSE_SINK=attic"}, "attic.err");
    EXPECT_NE(attic->wait_for_screen("\x1b[1;32m> Speakers", kStartMs), std::string::npos) << attic->screen();
    // Each sink carries one receiver's sender alone: a second one mixed in would break its pattern.
    expect_plays("out_a", 2);
    expect_plays("out_b", 1);
    json attic_entry;
    EXPECT_TRUE(test::wait_until(
        [&] {
            const test::HttpReply r = test::http_request(4466, "GET", "/api/status");
            if (r.status != 200) return false;
            const json status = json::parse(r.body);
            for (const json& entry : status["receivers"])
                if (entry["name"] == "Attic") attic_entry = entry;
            return !attic_entry.is_null() && attic_entry["output_devices"].size() == 2;
        },
        10000));
    EXPECT_EQ(attic_entry["selected_device_index"], 0) << attic_entry.dump();
    EXPECT_EQ(attic_entry["output_devices"][0]["is_default"], true) << attic_entry.dump();

    quit(*attic);
    quit(*den);
    const std::string told = "No sink named 'attic' (PULSE_SINK); using the server's default sink\n";
    const std::string attic_err = attic->err();
    EXPECT_NE(attic_err.find(told), std::string::npos) << attic_err;
    EXPECT_EQ(attic_err.find(told), attic_err.rfind(told)) << "said once";
    EXPECT_EQ(den->err().find("No sink named"), std::string::npos) << den->err();
}

// Two real senders on one host, known to a real hub: a new route moves the
// receiver from one to the other, and from then on only the other is heard,
// although the first one goes on sending until it drops the receiver.
TEST_F(ReceiverProgram, FollowsTheHubFromOneRealSenderToAnother) {
    start_sound_server();
    give_identity(kReceiver);
    auto hub = start_hub();
    auto a = start_sender(5000, kFeedA, {"--hub", "127.0.0.1", "--name", "Alpha"}, kSenderA);
    auto b = start_sender(5001, kFeedB, {"--hub", "127.0.0.1", "--name", "Beta"}, kSenderB);
    PatternFeed feed_a(pulse->path("feed_a"), 1), feed_b(pulse->path("feed_b"), 2);
    ASSERT_TRUE(feed_a.ok() && feed_b.ok());
    ASSERT_TRUE(test::wait_until(
        [] {
            const test::HttpReply r = test::http_request(4466, "GET", "/api/status");
            return r.status == 200 && json::parse(r.body)["senders"].size() == 2;
        },
        10000))
        << a->err() << b->err();

    auto rx = start_playing({"--hub", "127.0.0.1", "127.0.0.1", "5000", "100", "500"});
    ASSERT_TRUE(hub_shows("state", "streaming"));
    expect_plays("out_a", 1);

    ASSERT_NO_FATAL_FAILURE(route_and_switch(*rx, kSenderB, "127.0.0.1:5001"));
    // What the sink plays last is the other sender's, once the ring has played out.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const std::vector<int16_t> s = record("out_a", 0.05);
            return s.size() >= 2 && test::find_pattern_run(s, s.size() / 2 - 1).tag == 2;
        },
        kSoundMs));
    // The first sender still sends for about 3 s; none of it mixes in.
    expect_plays("out_a", 2);
    expect_plays("out_a", 2);
    EXPECT_TRUE(hub_shows("current_peer_port", 5001));
    quit(*rx);
}

// Two real senders on one host, each advertised by mDNS under a name of its own.
TEST_F(ReceiverProgram, PicksASenderByNumber) {
    start_sound_server();
    auto a = start_sender(5000, kFeedA);
    auto b = start_sender(5001, kFeedB);
    PatternFeed feed_a(pulse->path("feed_a"), 1), feed_b(pulse->path("feed_b"), 2);
    ASSERT_TRUE(feed_a.ok() && feed_b.ok());
    auto rx = start({});
    const std::string prompt = "\r\nSelect sender [1-2] (or q to quit): ";
    size_t at = rx->wait_for_screen(prompt, kStartMs);
    ASSERT_NE(at, std::string::npos) << rx->screen() << rx->err();
    const std::string screen = rx->screen();
    EXPECT_NE(screen.find(on_screen(
                  "Searching for Tidewhistler senders on LAN...\n\rScanning... attempt 1  (press q to quit)   ")),
              std::string::npos);
    char line[128];
    std::snprintf(line, sizeof line, "  [1] %-24s  10.77.0.1:5000  (48000 Hz / 2 ch)\r\n",
                  (mdns_default_label() + "-5000").c_str());
    EXPECT_NE(screen.find(on_screen("Discovered senders:\n") + line), std::string::npos) << screen;
    std::snprintf(line, sizeof line, "  [2] %-24s  10.77.0.1:5001  (48000 Hz / 2 ch)\r\n",
                  (mdns_default_label() + "-5001").c_str());
    EXPECT_NE(screen.find(line), std::string::npos) << screen;

    // 0, a number past the list and Enter alone scan again from attempt 1.
    for (const char* bad : {"0\r", "3\r", "\r"}) {
        SCOPED_TRACE(bad);
        rx->type(bad);
        at = rx->wait_for_screen(on_screen("\nInvalid selection. Scanning again...\n\rScanning... attempt 1  "),
                                 kStartMs, at);
        ASSERT_NE(at, std::string::npos) << rx->screen().substr(at == std::string::npos ? 0 : at);
        at = rx->wait_for_screen(prompt, 10000, at);
        ASSERT_NE(at, std::string::npos);
    }
    rx->type("21");
    rx->type("\x7f");
    rx->type("\x1b[A");  // arrows and letters change nothing
    rx->type("x\r");
    ASSERT_NE(rx->wait_for_screen("21\b \b\r\n", kStartMs, at), std::string::npos) << rx->screen().substr(at);
    ASSERT_NE(rx->wait_for_screen("  ->  10.77.0.1:5001  |", kStartMs, at), std::string::npos);
    ASSERT_NE(rx->wait_for_screen("Status: unlocked", kStartMs, at), std::string::npos) << rx->err();
    ASSERT_TRUE(wait_for_sender("out_a", 2));
    quit(*rx);
}

TEST_F(ReceiverProgram, LeavingThePicker) {
    // No sender and no hub: scanning, then the countdown.
    auto rx = start({});
    ASSERT_NE(rx->wait_for_screen("\rNo senders found. Retrying in 5s...  (press q to quit)   ", kStartMs),
              std::string::npos)
        << rx->screen();
    rx->type("q");
    EXPECT_EQ(rx->wait_exit(kStartMs), 0);
    expect_terminal_restored(*rx);

    rx = start({});
    ASSERT_NE(rx->wait_for_screen("Scanning... attempt 1", kStartMs), std::string::npos);
    rx->signal(SIGTERM);
    EXPECT_EQ(rx->wait_exit(kStartMs), 0) << "a stop signal ends the picker";
    expect_terminal_restored(*rx);

    // Standard input that ends gives no choice, and no endless scanning either.
    const test::ProgramRun run = test::run_program(exe, {}, dir.path(), 15000);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.ends_with("\nNo sender chosen: standard input ended before a choice was made.\n")) << run.err;
}

TEST_F(ReceiverProgram, AsksTheHubFirst) {
    start_sound_server();
    PatternSender a(1);
    ASSERT_TRUE(a.ok());
    give_identity(kReceiver);
    give_identity(kReceiver, "Den");
    const std::string asking = "Asking hub 127.0.0.1:4465 for assignment...";
    const std::string fallback = "Falling back to interactive selection.\r\n";

    // No hub there.
    auto rx = start({"--hub", "127.0.0.1"});
    ASSERT_NE(rx->wait_for_screen(asking + " no response (hub down or unreachable).\r\n" + fallback +
                                      "Searching for Tidewhistler senders",
                                  kStartMs),
              std::string::npos)
        << rx->screen();
    // The picker looks at the stop flag between its 2 s browses.
    rx->signal(SIGINT);
    EXPECT_EQ(rx->wait_exit(15000), 0);

    // A hub with no sender for this receiver.
    auto hub = start_hub(routes_to(kNobody).dump());
    rx = start({}, {"TW_HUB=127.0.0.1"});
    ASSERT_NE(rx->wait_for_screen(asking + " hub says idle (no primary sender configured for this receiver).\r\n" +
                                      fallback + "Searching for Tidewhistler senders",
                                  kStartMs),
              std::string::npos)
        << rx->screen();
    rx->signal(SIGTERM);
    EXPECT_EQ(rx->wait_exit(15000), 0);

    // The hub names the sender: it plays at once.
    ASSERT_TRUE(a.report_to("127.0.0.1", 4465, kSenderA, "Alpha"));
    ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(kSenderA).dump()).status, 200);
    rx = start({"--hub=127.0.0.1", "--name", "Den"});
    const std::string port = std::to_string(a.port());
    ASSERT_NE(rx->wait_for_screen(asking + " got 127.0.0.1:" + port + "\r\n\r\n\x1b[1mTidewhistler Receiver", kStartMs),
              std::string::npos)
        << rx->screen();
    EXPECT_NE(
        rx->wait_for_screen(
            on_screen("  Hub         : \x1b[1;36m127.0.0.1\x1b[0m  \x1b[2m(target via hub)\x1b[0m\n\nConnecting to "
                      "sender at 127.0.0.1:" +
                      port + " ...\n"),
            kStartMs),
        std::string::npos);
    ASSERT_NE(rx->wait_for_screen("Status: unlocked", kStartMs), std::string::npos) << rx->err();
    EXPECT_TRUE(wait_for_sender("out_a", 1));
    EXPECT_EQ(rx->err().find("[hub] switched"), std::string::npos) << "the first ASSIGNMENT names the same sender";
    quit(*rx);
}

// A stand-in sender that answers every SUBSCRIBE with the ACK it is given
// (none when empty) and sends no audio.
struct AnsweringPeer {
    explicit AnsweringPeer(std::vector<uint8_t> ack = {}) : ack_(std::move(ack)) {
        thread_ = std::thread([this] {
            while (running_) {
                auto d = peer_.receive(50);
                if (!d) continue;
                if (!ack_.empty()) peer_.send_to(d->from, ack_);
                ++heard_;
            }
        });
    }
    ~AnsweringPeer() {
        running_ = false;
        thread_.join();
    }
    uint16_t port() const { return peer_.port(); }
    // SUBSCRIBEs received (and answered) so far.
    int heard() const { return heard_.load(); }

private:
    test::UdpPeer peer_;
    std::vector<uint8_t> ack_;
    std::atomic<int> heard_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

TEST_F(ReceiverProgram, QuitWhileWaitingForTheSender) {
    start_sound_server();
    auto as_vector = [](const auto& a) { return std::vector<uint8_t>(a.begin(), a.end()); };
    AnsweringPeer full(as_vector(build_subscribe_ack(2, 48000, 0)));
    AnsweringPeer odd(as_vector(build_subscribe_ack(2, 1, 4)));
    AnsweringPeer silent;
    struct Row {
        const char* name;
        const AnsweringPeer* peer;
        std::string screen, err;
    };
    const Row rows[] = {
        {"nobody answers: q in the handshake", &silent, "Connecting to sender at 127.0.0.1:", ""},
        {"a format that cannot be played: said once, q in the handshake", &odd, "Connecting to sender at",
         "The sender answers with a stream this receiver cannot play (1 Hz, 2 ch); still waiting (press 'q' to "
         "quit)\n"},
        {"a full sender table: said once, q in the prefill", &full, "Buffering... (press 'q' to quit)",
         "The sender's receiver table is full: no audio comes until it lets this receiver in (press 'q' to quit)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto rx = start({"127.0.0.1", std::to_string(r.peer->port())});
        ASSERT_NE(rx->wait_for_screen(r.screen, kStartMs), std::string::npos) << rx->screen() << rx->err();
        if (!r.err.empty()) {
            ASSERT_TRUE(rx->wait_for_err(r.err, kStartMs)) << rx->err();
        }
        // A few more answers come and go (in the prefill, the keepalive's, one a second).
        const int heard = r.peer->heard();
        ASSERT_TRUE(test::wait_until([&] { return r.peer->heard() >= heard + 3; }, kStartMs));
        rx->type("q");
        EXPECT_EQ(rx->wait_exit(kStartMs), 0);
        expect_terminal_restored(*rx);
        EXPECT_EQ(rx->err(), r.err) << "said once";
        EXPECT_EQ(rx->screen().find("Receiver stopped."), std::string::npos);
    }
}

TEST_F(ReceiverProgram, SwitchesDevicesByKey) {
    start_sound_server();
    PatternSender a(1);
    ASSERT_TRUE(a.ok());
    auto rx = start_playing({"127.0.0.1", std::to_string(a.port()), "100", "500"});
    ASSERT_TRUE(wait_for_sender("out_a", 1));

    size_t at = rx->screen().size();
    rx->type("\x1b[B");  // Down
    at = rx->wait_for_screen("\x1b[1;32m> Headset", kStartMs, at);
    ASSERT_NE(at, std::string::npos);
    // The new sink carries on where the old one stopped: no gap once it plays.
    const std::vector<int16_t> s = record("out_b", 1.5);
    const PatternRun run = test::find_pattern_run(s, 0);
    EXPECT_EQ(run.tag, 1);
    RecordProperty("first_sound_ms", static_cast<int>(run.first * 1000 / kRate));
    EXPECT_LE(run.first, kRate / 5);
    EXPECT_EQ(run.first + run.frames, s.size() / 2);
    EXPECT_TRUE(wait_for_silence("out_a"));

    // Locked, the arrows do nothing; the list wraps at both ends.
    rx->type("\r");
    at = rx->wait_for_screen(on_screen("  Device: \x1b[1;32mHeadset\x1b[0m  (locked)\n"), kStartMs, at);
    ASSERT_NE(at, std::string::npos);
    rx->type("\x1b[B");
    rx->type("u");
    at = rx->wait_for_screen("\x1b[1;32m> Headset", kStartMs, at);
    ASSERT_NE(at, std::string::npos) << "still on the same device after u";
    rx->type("\x1b[B");
    at = rx->wait_for_screen("\x1b[1;32m> Speakers", kStartMs, at);
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(wait_for_sender("out_a", 1));
    rx->type("\x1b[A");  // Up from the first row: the last one
    ASSERT_NE(rx->wait_for_screen("\x1b[1;32m> Headset", kStartMs, at), std::string::npos);
    ASSERT_TRUE(wait_for_sender("out_b", 1));
    quit(*rx);
}

TEST_F(ReceiverProgram, LeavesOutASenderOfAnotherFormat) {
    ASSERT_EQ(std::system("ip addr add 10.77.0.2/32 dev lo"), 0);
    start_sound_server();
    give_identity(kReceiver);
    auto hub = start_hub();
    PatternSender a(1), c(3, 44100);
    ASSERT_TRUE(a.ok() && c.ok());
    ASSERT_TRUE(a.report_to("127.0.0.1", 4465, kSenderA, "Alpha"));
    ASSERT_TRUE(c.report_to("10.77.0.2", 4465, kSenderB, "Slow"));
    auto rx = start_playing({"--hub", "127.0.0.1", "127.0.0.1", std::to_string(a.port()), "100", "500"});
    ASSERT_TRUE(hub_shows("state", "streaming"));

    ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(kSenderB).dump()).status, 200);
    const std::string c_text = "10.77.0.2:" + std::to_string(c.port());
    EXPECT_TRUE(rx->wait_for_err("\n[hub] switched to " + c_text + "\n", kStartMs)) << rx->err();
    const std::string told = "\n[hub] " + c_text +
                             " sends 44100 Hz, 2 ch, but 48000 Hz, 2 ch is playing: its audio is left out; restart "
                             "the receiver to play it\n";
    EXPECT_TRUE(rx->wait_for_err(told, kStartMs)) << rx->err();
    EXPECT_TRUE(wait_for_silence("out_a")) << "nothing of it is played at the wrong speed";
    EXPECT_NE(rx->wait_for_screen("Format : 48000 Hz  2 ch", kStartMs, rx->screen().size()), std::string::npos);
    EXPECT_EQ(rx->screen().find("Format : 44100"), std::string::npos) << "the view shows what plays";
    const std::string err = rx->err();
    EXPECT_EQ(err.find(told), err.rfind(told)) << "said once";

    // Back to a sender of the playing format: it plays again.
    ASSERT_EQ(test::http_request(4466, "PUT", "/api/config", routes_to(kSenderA).dump()).status, 200);
    EXPECT_TRUE(wait_for_sender("out_a", 1));
    quit(*rx);
}

}  // namespace
}  // namespace tw
