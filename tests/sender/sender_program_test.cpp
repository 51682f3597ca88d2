// tw_sender as a whole: a copy of the program in a temporary folder (its
// identity file lives beside it), run as a child on a pseudo-terminal of its
// own, inside a fresh network namespace, against a private sound server whose
// sources the test feeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/audio/device_layer.hpp"
#include "common/identity/host_label.hpp"
#include "common/identity/identity_file.hpp"
#include "common/mdns/mdns_advertiser.hpp"
#include "common/mdns/mdns_browser.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/protocol/udp_socket.hpp"
#include "tests/support/command.hpp"
#include "tests/support/command_lines.hpp"
#include "tests/support/ffmpeg_tools.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/tone.hpp"
#include "tests/support/udp_peer.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using nlohmann::json;
using test::on_screen;
using test::TerminalProgram;

const std::string kUsage =
    "Valid options:\n"
    "  --hub <ip[:port]>      Use this hub (default: 127.0.0.1:4465)\n"
    "  --name <name>          Display name reported to the hub\n"
    "  --http-bind <ip>       Bind AAC HTTP stream to this address\n"
    "  --ffmpeg-libs <dir>    Override FFmpeg library search dir\n"
    "Positional args: [port] [sample_rate] [channels] [buffer_ms]\n";
const std::string kFullScreen = "\x1b[?25l\x1b[?1049h";
const std::string kNoChoice = "No input device chosen: standard input ended before a choice was made.\n";

// Distinct, never-zero samples, so a lost, doubled or zeroed frame shows.
std::vector<int16_t> ramp(size_t frames, int seed) {
    std::vector<int16_t> s(frames * 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>((i * 7 + static_cast<size_t>(seed)) % 30000 + 1);
    return s;
}

// A receiver on the test side: SUBSCRIBE on the stream port, then AUDIO.
class Listener {
public:
    explicit Listener(uint16_t stream_port) : to_(net::make_address(test::ipv4("127.0.0.1"), stream_port)) {}

    // The ACK's header, or a header of type 0 when none came.
    HeaderFields subscribe(int timeout_ms = 2000) {
        peer_.send_to(to_, build_subscribe(peer_.port()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto d = peer_.receive(100);
            if (d && d->bytes.size() >= kHeaderSize && read_header(d->bytes.data()).type == kPacketSubscribeAck)
                return read_header(d->bytes.data());
        }
        return {};
    }

    struct Audio {
        std::vector<int16_t> pcm;
        std::vector<HeaderFields> headers;
        bool consecutive = true;  // every sequence number one above the last
    };
    // AUDIO until `samples` samples came (or timeout_ms), refreshing the
    // subscription as a receiver does.
    Audio collect(size_t samples, int timeout_ms = 8000) {
        Audio a;
        const auto start = std::chrono::steady_clock::now();
        auto refreshed = start;
        while (a.pcm.size() < samples &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
            if (std::chrono::steady_clock::now() - refreshed > std::chrono::seconds(1)) {
                peer_.send_to(to_, build_subscribe(peer_.port()));
                refreshed = std::chrono::steady_clock::now();
            }
            auto d = peer_.receive(100);
            if (!d || d->bytes.size() < kHeaderSize) continue;
            const HeaderFields h = read_header(d->bytes.data());
            if (h.type != kPacketAudio) continue;
            if (!a.headers.empty() && h.sequence != a.headers.back().sequence + 1) a.consecutive = false;
            a.headers.push_back(h);
            const size_t n = (d->bytes.size() - kHeaderSize) / 2;
            const size_t at = a.pcm.size();
            a.pcm.resize(at + n);
            std::memcpy(a.pcm.data() + at, d->bytes.data() + kHeaderSize, n * 2);
        }
        return a;
    }

private:
    test::UdpPeer peer_;
    net::Ipv4Address to_;
};

class SenderProgram : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string exe;
    std::unique_ptr<test::PulseServer> pulse;
    std::vector<DeviceInfo> sources;

    void SetUp() override {
        TW_REQUIRE_PRIVATE_NETNS();
        ASSERT_TRUE(test::enter_fresh_netns());
        exe = dir.file("tw_sender");
        std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_sender", exe);
        pulse = std::make_unique<test::PulseServer>(std::vector<std::string>{
            "module-pipe-source source_name=feed_a file={dir}/feed_a format=s16le rate=48000 channels=2 "
            "source_properties=device.description=Feed-A",
            "module-pipe-source source_name=feed_b file={dir}/feed_b format=s16le rate=48000 channels=2 "
            "source_properties=device.description=Feed-B",
            "module-sine-source source_name=tone rate=48000 frequency=440",
            "module-null-sink sink_name=spare rate=48000 channels=2",
        });
        ASSERT_TRUE(pulse->ok()) << pulse->log();
        sources = enumerate_endpoints(DeviceFlow::capture);
        ASSERT_EQ(sources.size(), 4u);
        ASSERT_EQ(sources[0].id, "feed_a");
        ASSERT_EQ(sources[1].id, "feed_b");
        ASSERT_EQ(sources[2].id, "tone");
        ASSERT_EQ(sources[3].id, "spare.monitor");
    }

    std::vector<std::string> child_env(std::vector<std::string> extra = {"TW_HUB="}) {
        extra.push_back(test::child_tsan_options(dir.path()));
        return extra;
    }
    std::unique_ptr<TerminalProgram> start(const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra_env = {"TW_HUB="}) {
        auto p = std::make_unique<TerminalProgram>(exe, args, dir.file("sender.err"), child_env(extra_env));
        EXPECT_TRUE(p->started());
        return p;
    }
    // The same with FFmpeg's libraries hidden from the program, in a mount
    // namespace of its own.
    std::unique_ptr<TerminalProgram> start_without_ffmpeg(const std::vector<std::string>& args) {
        std::vector<std::string> a = {
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "for f in /usr/lib/*/libavcodec.so* /usr/lib/*/libavutil.so*; do mount --bind /dev/null \"$f\" || exit 97; "
            "done; exec \"$0\" \"$@\"",
            exe};
        a.insert(a.end(), args.begin(), args.end());
        auto p = std::make_unique<TerminalProgram>("/usr/bin/unshare", a, dir.file("sender.err"), child_env());
        EXPECT_TRUE(p->started());
        return p;
    }
    // Waits for the picker, types the key and waits for the full-screen view.
    static void choose(TerminalProgram& p, const std::string& key) {
        ASSERT_NE(p.wait_for_screen("Select INPUT device", 10000), std::string::npos) << p.screen() << p.err();
        p.type(key);
        ASSERT_NE(p.wait_for_screen(kFullScreen, 10000), std::string::npos) << p.screen() << p.err();
    }
    // The identity of the sender on `port`: one on another port than 4464 keeps a file of its own.
    std::string uuid(const std::string& port = "4464") const {
        return read_identity_file(dir.file(port == "4464" ? "tide_whistle_id_sender" : "tide_whistle_id_sender_" + port)).uuid;
    }

    std::string banner(const std::string& name, uint32_t buffer_ms, const std::string& stream, const std::string& hub) {
        std::string s = "\n\x1b[1mTidewhistler Sender\x1b[0m \x1b[2mv1.1.0+107\x1b[0m  |  buffer " +
                        std::to_string(buffer_ms) + "ms  |  " + audio_backend_name() + "\n";
        s += "  Identity    : \x1b[2m" + uuid(stream.substr(stream.rfind(':') + 1)) + "\x1b[0m  (\x1b[1m" + name + "\x1b[0m)\n";
        s += "  UDP stream  : \x1b[1;36m" + stream + "\x1b[0m\n";
        if (!hub.empty()) s += "  Hub         : \x1b[1;36m" + hub + "\n";
        return s;
    }
};

TEST_F(SenderProgram, CommandLineEndsBeforeStartingAnything) {
    const std::vector<test::CommandLineCase> cases = {
        {{"--version"}, 0, "tw_sender 1.1.0+107\n", ""},
        {{"--bogus", "--name", "-v"}, 0, "tw_sender 1.1.0+107\n", ""},
        {{"--bogus"}, 2, "", "Unknown option: --bogus\n" + kUsage},
        {{"4464", "--hub"}, 2, "", "Unknown option: --hub\n" + kUsage},
        {{"--name=x", "-5"}, 2, "", "Unknown option: -5\n" + kUsage},
        {{"-\x1b[2J\x1b]0;x\x07"}, 2, "", "Unknown option: -?[2J?]0;x?\n" + kUsage},
        {{"0"}, 1, "", "Invalid stream port '0': give a port from 1 to 65535\n"},
        {{"65536", "48000"}, 1, "", "Invalid stream port '65536': give a port from 1 to 65535\n"},
    };
    test::expect_command_lines(exe, dir.path(), cases);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"run.err", "run.out", "tw_sender"}))
        << "no identity file written";
}

// Standard input /dev/null: the banner, then the picker gets no choice.
TEST_F(SenderProgram, BannerThenNoChoiceFromAnEndedInput) {
    struct Row {
        const char* name;
        const char* tw_hub;  // null: unset
        std::vector<std::string> args;
        std::string display_name;
        uint32_t buffer_ms;
        std::string stream, hub, aac;
    };
    const std::string label = host_label();
    const Row rows[] = {
        {"no hub, loopback AAC, clamped buffer, a name with an escape",
         "",
         {"--name", "Deck\x1b[2J", "--http-bind", "127.0.0.1", "5000", "48000", "2", "1"},
         "Deck?[2J",
         2,
         "10.77.0.1:5000",
         "",
         "  AAC stream  : \x1b[1;36mhttp://127.0.0.1:6000/stream.aac\x1b[0m  \x1b[2m(loopback only)\x1b[0m\n\n"},
        {"the default hub; AAC port modulo 65536",
         nullptr,
         {"64600", "48000", "2", "500"},
         label,
         200,
         "10.77.0.1:64600",
         "127.0.0.1:4465\x1b[0m  \x1b[2m(default; pass --hub <ip> for a LAN hub)\x1b[0m",
         "  AAC stream  : \x1b[1;36mhttp://10.77.0.1:64/stream.aac\x1b[0m\n\n"},
        {"a given hub",
         "10.1.2.3:4000",
         {},
         label,
         20,
         "10.77.0.1:4464",
         "10.1.2.3:4000\x1b[0m",
         "  AAC stream  : \x1b[1;36mhttp://10.77.0.1:5464/stream.aac\x1b[0m\n\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.tw_hub)
            setenv("TW_HUB", r.tw_hub, 1);
        else
            unsetenv("TW_HUB");
        setenv("TSAN_OPTIONS", test::child_tsan_options(dir.path()).substr(13).c_str(), 1);
        const test::ProgramRun run = test::run_program(exe, r.args, dir.path());
        EXPECT_EQ(run.exit_code, 1);
        const std::string expected = banner(r.display_name, r.buffer_ms, r.stream, r.hub) + r.aac;
        EXPECT_EQ(run.out.substr(0, expected.size()), expected);
        EXPECT_NE(run.out.find("Select INPUT device"), std::string::npos);
        EXPECT_EQ(run.out.find("(cancelled)"), std::string::npos) << "an ended input is no user's cancel";
        EXPECT_EQ(run.err, kNoChoice);
    }
    unsetenv("TW_HUB");
}

TEST_F(SenderProgram, StreamsExactlyTheFedPcmAtTheDevicesRate) {
    auto p = start({"5000", "44100"});
    choose(*p, "1");
    EXPECT_TRUE(
        p->wait_for_err("[capture] device native rate is 48000 Hz; capturing at that rate instead of 44100 Hz\n", 2000))
        << p->err();
    EXPECT_NE(p->screen().find(on_screen("  \x1b[1;32mSelected:\x1b[0m " + sources[0].name + "\n")), std::string::npos);
    // Not the default port: an mDNS instance of its own, so two senders on one host stay two.
    EXPECT_TRUE(p->wait_for_err("[mdns] advertising as '" + mdns_default_label() + "-5000' on port 5000\n", 2000))
        << p->err();

    Listener listener(5000);
    const HeaderFields ack = listener.subscribe();
    ASSERT_EQ(ack.type, kPacketSubscribeAck) << p->err();
    EXPECT_EQ(ack.sample_rate, 48000u);
    EXPECT_EQ(ack.channels, 2);
    EXPECT_NE(p->wait_for_screen("1 receiver connected", 3000), std::string::npos);

    const std::vector<int16_t> fed = ramp(24000, 3);
    ASSERT_TRUE(pulse->feed("feed_a", fed, 2));
    const Listener::Audio audio = listener.collect(fed.size());
    EXPECT_EQ(audio.pcm, fed);
    EXPECT_TRUE(audio.consecutive);
    for (const HeaderFields& h : audio.headers) {
        ASSERT_EQ(h.sample_rate, 48000u);
        ASSERT_EQ(h.channels, 2);
    }

    // A terminal nobody reads (a stopped or slow one) holds up the drawing
    // only: a new receiver is still answered and still gets its audio.
    p->hold_output(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Listener late(5000);
    EXPECT_EQ(late.subscribe().type, kPacketSubscribeAck) << "the control thread must not wait on the terminal";
    const std::vector<int16_t> more = ramp(4800, 11);
    ASSERT_TRUE(pulse->feed("feed_a", more, 2));
    EXPECT_EQ(late.collect(more.size()).pcm, more);
    p->hold_output(false);

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(5000), 0) << p->err();
    EXPECT_NE(p->screen().find(on_screen("\x1b[?1049l\x1b[?25h\nSender stopped.\n")), std::string::npos);
}

TEST_F(SenderProgram, KeysThroughAPipeStillChoose) {
    test::write_file(dir.file("keys"), "2");
    setenv("TW_HUB", "", 1);
    setenv("TSAN_OPTIONS", test::child_tsan_options(dir.path()).substr(13).c_str(), 1);
    test::ProgramProcess p("/bin/sh", {"-c", "exec \"$0\" < '" + dir.file("keys") + "'", exe}, dir.file("pipe.out"),
                           dir.file("pipe.err"));
    ASSERT_TRUE(p.wait_for_output("  \x1b[1;32mSelected:\x1b[0m " + sources[1].name + "\n", 10000))
        << p.out() << p.err();
    ASSERT_TRUE(p.wait_for_output(kFullScreen, 5000));
    Listener listener(4464);
    ASSERT_EQ(listener.subscribe().type, kPacketSubscribeAck) << p.err();
    const std::vector<int16_t> fed = ramp(4800, 9);
    ASSERT_TRUE(pulse->feed("feed_b", fed, 2));
    EXPECT_EQ(listener.collect(fed.size()).pcm, fed);
    // Its input has ended, but it runs on until told to stop.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(5000), 0) << p.err();
    EXPECT_NE(p.out().find("Sender stopped.\n"), std::string::npos);
    unsetenv("TW_HUB");
}

TEST_F(SenderProgram, ConsoleKeysAndALateFfmpeg) {
    unsigned long fresh_local = 0;
    {
        test::PseudoTerminal probe;  // only to learn a fresh terminal's mode
        fresh_local = probe.local_flags();
    }
    auto p = start_without_ffmpeg({});
    ASSERT_NE(p->wait_for_screen("Select INPUT device", 10000), std::string::npos) << p->screen() << p->err();
    EXPECT_NE(p->screen().find(on_screen("  AAC stream  : \x1b[2mdisabled \xE2\x80\x94 FFmpeg not found\x1b[0m  "
                                         "\x1b[2m(apt install ffmpeg, then press 'f')\x1b[0m\n\n")),
              std::string::npos)
        << p->screen();
    p->type("1");
    ASSERT_NE(p->wait_for_screen(kFullScreen, 10000), std::string::npos) << p->err();
    const std::string locked = "  Device: \x1b[1;32m" + sources[0].name + "\x1b[0m  (locked";
    size_t at = p->wait_for_screen(locked, 3000);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(p->local_flags() & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(p->input_flags() & IXON, 0u);
    EXPECT_NE(p->err().find("[mdns] advertising as '" + mdns_default_label() + "' on port 4464\n"), std::string::npos)
        << p->err();

    // Ctrl+S is only a key: the view goes on being drawn.
    p->type("\x13");
    at = p->wait_for_screen(locked, 3000, at);
    ASSERT_NE(at, std::string::npos) << "the view froze";

    auto row = [&](int i) { return "\x1b[K  \x1b[1;32m> " + sources[static_cast<size_t>(i)].name; };
    // Locked: Down does nothing. Then u, Down, Down, Up, Up, Up (wraps).
    p->type("\x1b[B");
    p->type("u");
    at = p->wait_for_screen(row(0), 3000, at);
    ASSERT_NE(at, std::string::npos) << "u shows the list";
    const int path[] = {1, 2, 1, 0, 3};
    for (size_t i = 0; i < std::size(path); ++i) {
        p->type(i < 2 ? "\x1b[B" : "\x1b[A");
        at = p->wait_for_screen(row(path[i]), 3000, at);
        ASSERT_NE(at, std::string::npos) << "step " << i;
    }
    // Down again to feed_a, then the stream carries feed_a's PCM (and no
    // longer the tone or the monitor passed on the way).
    p->type("\x1b[B");
    at = p->wait_for_screen(row(0), 3000, at);
    ASSERT_NE(at, std::string::npos);
    Listener listener(4464);
    ASSERT_EQ(listener.subscribe().type, kPacketSubscribeAck);
    const std::vector<int16_t> fed = ramp(4800, 5);
    ASSERT_TRUE(pulse->feed("feed_a", fed, 2));
    EXPECT_EQ(listener.collect(fed.size()).pcm, fed);

    p->type("\r");
    at = p->wait_for_screen(locked, 3000, at);
    ASSERT_NE(at, std::string::npos) << "Enter locks again";

    p->type("f");
    EXPECT_TRUE(p->wait_for_err("\n[ffmpeg] still not found \xE2\x80\x94 install FFmpeg and try again\n", 3000))
        << p->err();

    // FFmpeg installed meanwhile: the libraries reappear in the program's
    // mount namespace, and f starts the AAC stream after all.
    int code = -1;
    test::run_command("nsenter --mount --target " + std::to_string(p->pid()) +
                          " /bin/sh -c 'for f in /usr/lib/*/libavcodec.so* /usr/lib/*/libavutil.so*; do "
                          "while umount \"$f\" 2>/dev/null; do :; done; done'",
                      &code);
    ASSERT_EQ(code, 0);
    p->type("f");
    ASSERT_TRUE(p->wait_for_err("\n[ffmpeg] loaded; AAC HTTP stream now live at port 5464\n", 5000)) << p->err();
    auto probe = std::async(std::launch::async, [] { return test::probe_audio("http://127.0.0.1:5464/stream.aac"); });
    // Fed at its own pace until ffprobe has seen enough (it gives up by itself long before the end).
    for (int i = 0; i < 300 && probe.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i)
        pulse->feed("feed_a", test::sine_frames(48000, {440, 440}, 0.5, 4800, 4800 * i), 2);
    const auto probed = probe.get();
    EXPECT_EQ(probed.count("codec_name") ? probed.at("codec_name") : "", "aac");
    p->type("f");  // loaded: the key does nothing now

    p->type("q");  // taken after the f: once it has ended, the f has had its effect
    EXPECT_EQ(p->wait_exit(5000), 0) << p->err();
    const std::string err = p->err();
    EXPECT_EQ(err.find("[ffmpeg] loaded;"), err.rfind("[ffmpeg] loaded;")) << "once only";
    const std::string screen = p->screen();
    const std::string ending = on_screen("\x1b[?1049l\x1b[?25h\nSender stopped.\n");
    ASSERT_GE(screen.size(), ending.size());
    EXPECT_NE(screen.find(ending), std::string::npos);
    EXPECT_EQ(p->local_flags(), fresh_local) << "the terminal's mode is as before the start";
}

TEST_F(SenderProgram, HubListsTheSenderAndSwitchesItsInput) {
    const std::string hub_exe = dir.file("tw_hub");
    std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_hub", hub_exe);
    test::ProgramProcess hub(hub_exe, {}, dir.file("hub.out"), dir.file("hub.err"));
    ASSERT_TRUE(hub.wait_for_output("Hub running. Press Ctrl-C to stop.\n", 20000)) << hub.out() << hub.err();

    // No hub given: it is found by mDNS. PULSE_SOURCE names the user's
    // default input, which the hub sees marked (a monitor, never the server's).
    auto p = start({"--name", "Deck"}, {"PULSE_SOURCE=spare.monitor"});
    ASSERT_NE(p->wait_for_screen("Select INPUT device", 10000), std::string::npos) << p->err();
    EXPECT_NE(p->screen().find(
                  on_screen(banner("Deck", 20, "10.77.0.1:4464", "10.77.0.1:4465\x1b[0m  \x1b[2m(via mDNS)\x1b[0m"))),
              std::string::npos)
        << p->screen();
    p->type("1");
    ASSERT_NE(p->wait_for_screen(kFullScreen, 10000), std::string::npos) << p->err();

    auto sender_entry = [&](const std::function<bool(const json&)>& want) {
        json found;
        test::wait_until(
            [&] {
                const test::HttpReply r = test::http_request(4466, "GET", "/api/status");
                if (r.status != 200) return false;
                const json status = json::parse(r.body, nullptr, false);
                if (!status.contains("senders") || status["senders"].size() != 1) return false;
                found = status["senders"][0];
                return want(found);
            },
            5000);
        return found;
    };
    json s = sender_entry([](const json& e) { return e.value("selected_device_index", -1) == 0; });
    EXPECT_EQ(s.value("uuid", ""), uuid());
    EXPECT_EQ(s.value("name", ""), "Deck");
    EXPECT_EQ(s.value("port", 0), 4464);
    EXPECT_EQ(s.value("aac_url", ""), "http://10.77.0.1:5464/stream.aac") << "FFmpeg loaded: the AAC flag is set";
    ASSERT_EQ(s["input_devices"].size(), 4u) << s.dump();
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(s["input_devices"][i].value("name", ""), sources[i].name.substr(0, 64));
        EXPECT_EQ(s["input_devices"][i].value("channels", 0), static_cast<int>(sources[i].channels));
        EXPECT_EQ(s["input_devices"][i].value("is_default", false), i == 3) << s.dump();
    }

    Listener listener(4464);
    ASSERT_EQ(listener.subscribe().type, kPacketSubscribeAck);
    auto select = [&](int index) {
        const json body = {{"sender_uuid", uuid()}, {"index", index}};
        return test::http_request(4466, "POST", "/api/select_device", body.dump(), "application/json").status;
    };
    ASSERT_EQ(select(1), 200);
    ASSERT_TRUE(p->wait_for_err("\n[hub] input device set to '" + sources[1].name + "'\n", 3000)) << p->err();
    std::vector<int16_t> fed = ramp(4800, 21);
    ASSERT_TRUE(pulse->feed("feed_b", fed, 2));
    EXPECT_EQ(listener.collect(fed.size()).pcm, fed) << "the stream now carries the other source";
    EXPECT_EQ(sender_entry([](const json& e) {
                  return e.value("selected_device_index", -1) == 1;
              }).value("selected_device_index", -1),
              1);

    // Outside the list, and a device that went away: the old capture goes on.
    ASSERT_EQ(select(9), 200);
    EXPECT_TRUE(p->wait_for_err("\n[hub] could not switch to device index 9\n", 3000)) << p->err();
    ASSERT_EQ(pulse->pactl({"unload-module", "module-null-sink"}), 0);
    ASSERT_EQ(select(3), 200);
    EXPECT_TRUE(p->wait_for_err("\n[hub] could not switch to device index 3\n", 3000)) << p->err();
    fed = ramp(4800, 33);
    ASSERT_TRUE(pulse->feed("feed_b", fed, 2));
    EXPECT_EQ(listener.collect(fed.size()).pcm, fed) << "the old capture keeps streaming";
    // Two reports reach the hub after the failed switch: neither shows the failed device in use.
    const auto failed_at = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> reports;
    int shown = 1;
    EXPECT_TRUE(test::wait_until(
        [&] {
            // Asked before the hub looks at its clock: the report is no older than this says.
            const auto asked = std::chrono::steady_clock::now();
            s = sender_entry([](const json&) { return true; });
            if (!s.contains("last_seen_ms_ago")) return false;
            const auto seen = asked - std::chrono::milliseconds(s["last_seen_ms_ago"].get<int64_t>() + 1);
            if (seen > failed_at && (reports.empty() || seen - reports.back() > std::chrono::milliseconds(200)))
                reports.push_back(seen);
            if (s.value("selected_device_index", -1) != 1) shown = s.value("selected_device_index", -1);
            return reports.size() >= 2;
        },
        10000, 50))
        << "two reports after the failed switch";
    EXPECT_EQ(shown, 1) << "the hub must not show the failed device as in use";

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(5000), 0) << p->err();
    EXPECT_NE(p->screen().find(on_screen("\x1b[?1049l\x1b[?25h\nSender stopped.\n")), std::string::npos);
}

// A host name of 60 bytes on a port of its own: the label keeps the port and
// gives up the end of the host name, and receivers find the sender.
TEST_F(SenderProgram, OnALongHostNameIsFoundOnAnotherPort) {
    const std::string host(60, 'h');
    auto p = std::make_unique<TerminalProgram>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--uts", "/bin/sh", "-c", "hostname " + host + " && exec \"$0\" \"$@\"", exe, "5000"},
        dir.file("sender.err"), child_env({"TW_HUB="}));
    choose(*p, "1");
    const std::string label = std::string(58, 'h') + "-5000";
    EXPECT_TRUE(p->wait_for_err("[mdns] advertising as '" + label + "' on port 5000\n", 2000)) << p->err();
    bool found = false;
    test::wait_until(
        [&] {
            for (const MdnsPeer& peer : browse_senders(1000))
                found = found || (peer.name == label && peer.port == 5000);
            return found;
        },
        10000);
    EXPECT_TRUE(found);
    p->type("q");
    EXPECT_EQ(p->wait_exit(5000), 0) << p->err();
}

// A hub on a host name of 64 bytes, one more than a DNS label holds: it
// advertises the first 63, and a sender started without a hub finds it.
TEST_F(SenderProgram, FindsAHubOnALongHostName) {
    const std::string host(64, 'h');
    const std::string hub_exe = dir.file("tw_hub");
    std::filesystem::copy_file(TW_BINARY_DIR "/bin/tw_hub", hub_exe);
    test::ProgramProcess hub("/usr/bin/unshare",
                             {"--uts", "/bin/sh", "-c", "hostname " + host + " && exec \"$0\" \"$@\"", hub_exe},
                             dir.file("hub.out"), dir.file("hub.err"));
    ASSERT_TRUE(hub.wait_for_output("Hub running. Press Ctrl-C to stop.\n", 20000)) << hub.out() << hub.err();
    EXPECT_NE(hub.out().find("(\x1b[1m" + host + "\x1b[0m)"), std::string::npos) << "its own name is shown whole";
    EXPECT_NE(hub.err().find("[mdns] advertising hub as '" + std::string(63, 'h') + "' on UDP :4465\n"),
              std::string::npos)
        << hub.err();

    auto p = start({"--name", "Deck"}, {});
    ASSERT_NE(p->wait_for_screen("Select INPUT device", 10000), std::string::npos) << p->err();
    EXPECT_NE(p->screen().find(
                  on_screen(banner("Deck", 20, "10.77.0.1:4464", "10.77.0.1:4465\x1b[0m  \x1b[2m(via mDNS)\x1b[0m"))),
              std::string::npos)
        << p->screen();
    p->type("q");
    EXPECT_EQ(p->wait_exit(5000), 0) << p->err();
}

TEST_F(SenderProgram, AacStreamDecodesToTheTone) {
    auto p = start({"--http-bind", "127.0.0.1"});
    choose(*p, "3");
    const std::string raw = dir.file("aac.raw");
    int code = -1;
    test::run_command(
        "ffmpeg -nostdin -v error -t 2 -i http://127.0.0.1:5464/stream.aac -f s16le -ac 1 -ar 48000 -y " + raw, &code);
    EXPECT_EQ(code, 0);
    const std::string bytes = test::read_file(raw).value_or("");
    ASSERT_GE(bytes.size(), 48000u * 2) << "at least a second decoded";
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    const test::ToneMeasure m = test::measure_tone(pcm, 1, 0, 48000, 9600, pcm.size());
    EXPECT_NEAR(m.frequency_hz, 440.0, 3.0);
    EXPECT_GT(m.peak_dbfs, -30.0);
    p->type("q");
    EXPECT_EQ(p->wait_exit(5000), 0) << p->err();
    EXPECT_EQ(p->err().find("[aac @"), std::string::npos) << "only FFmpeg's errors print: " << p->err();
}

TEST_F(SenderProgram, StartUpFailuresEndWithExitOne) {
    test::UdpPeer squatter("0.0.0.0", 4470);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* key;  // null: fails before the picker
        std::string err_end;
    };
    const Row rows[] = {
        {"a busy stream port", {"4470"}, {"TW_HUB="}, "1", "bind :4470 failed \xE2\x80\x94 is port already in use?\n"},
        {"channel count 0 never reaches the stream",
         {"4471", "48000", "256"},
         {"TW_HUB="},
         "1",
         "Failed to open capture device\n"},
        {"no sound server, so no input devices",
         {},
         {"TW_HUB=", "PULSE_SERVER=unix:/nonexistent/native"},
         nullptr,
         "No input devices found.\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto p = start(r.args, r.env);
        if (r.key) {
            ASSERT_NE(p->wait_for_screen("Select INPUT device", 10000), std::string::npos) << p->err();
            p->type(r.key);
        }
        EXPECT_EQ(p->wait_exit(10000), 1);
        const std::string err = p->err();
        ASSERT_GE(err.size(), r.err_end.size()) << err;
        EXPECT_EQ(err.substr(err.size() - r.err_end.size()), r.err_end);
        EXPECT_EQ(p->screen().find(kFullScreen), std::string::npos);
    }
}

TEST_F(SenderProgram, StopSignalDuringThePickerEndsBeforeBinding) {
    auto p = start({});
    ASSERT_NE(p->wait_for_screen("Select INPUT device", 10000), std::string::npos) << p->err();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(3000), 0);
    EXPECT_NE(p->screen().find(on_screen("Sender stopped.\n")), std::string::npos);
    EXPECT_EQ(p->err().find("[mdns]"), std::string::npos) << "nothing advertised";
    Listener listener(4464);
    EXPECT_EQ(listener.subscribe(300).type, 0) << "nothing bound";
}

}  // namespace
}  // namespace tw
