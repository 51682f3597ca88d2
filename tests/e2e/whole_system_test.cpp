// The three programs together, as users run them: a hub, two senders and two
// receivers, each on a host of its own behind one bridge (so every program
// has its own address and mDNS crosses a real link), all against one private
// sound server. Each sender captures a tone of its own; each receiver plays
// into its own null sink, whose monitor the test listens to. The hub is
// driven through its JSON API as the web page drives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/audio/audio_capture.hpp"
#include "common/audio/audio_playback.hpp"
#include "common/platform/host.hpp"
#include "tests/support/audio_loss.hpp"
#include "tests/support/command.hpp"
#include "tests/support/datagram_loss.hpp"
#include "tests/support/delay_relay.hpp"
#include "tests/support/listening.hpp"
#include "tests/support/net_topology.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/program_process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/tcp_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal_program.hpp"
#include "tests/support/wait.hpp"

namespace tw {
namespace {

using nlohmann::json;
using test::Heard;
using test::ms_between;
using test::ms_since;
using test::NetHost;
using test::TerminalProgram;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous limits: sanitizer builds of five programs on a loaded machine.
constexpr int kStartMs = 30000;
constexpr int kSoundMs = 20000;
constexpr int kStopMs = 20000;
// A hub's warm-up after its start, in seconds: one REGISTER period and a second.
constexpr int kWarmupS = 31;

// What the sink listeners record.
constexpr int kRate = test::SinkListener::kRate;
constexpr int kChannels = test::SinkListener::kChannels;
// Samples in `ms` of a recording.
constexpr size_t samples_in(int ms) { return static_cast<size_t>(ms) * kRate / 1000 * kChannels; }

const std::vector<double> kTones{440, 1000, 2500};
enum Tone { kToneA = 0, kToneB = 1, kToneC = 2 };

const std::string kFullScreen = "\x1b[?1049h";

// One program's copy in a folder of its own, where its identity file lives.
struct Install {
    std::string dir, exe, uuid;
    const NetHost* host = nullptr;
};

std::string without_carriage_returns(std::string s) {
    std::erase(s, '\r');
    return s;
}

bool sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
}

class WholeSystem : public test::FreshNetnsTest {
protected:
    test::TempDir dir;
    std::unique_ptr<test::NetTopology> lan;
    std::unique_ptr<test::PulseServer> pulse;
    std::map<std::string, std::unique_ptr<test::SinkListener>> sinks;
    std::vector<std::unique_ptr<test::TonePlayer>> tones;
    Install hub_install, a, b, r1, r2;
    std::unique_ptr<test::ProgramProcess> hub;
    std::map<const Install*, std::unique_ptr<TerminalProgram>> programs;
    int hub_runs = 0;

    void SetUp() override {
        test::FreshNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        unsetenv("TW_HUB");  // every program finds the hub by itself
        lan = std::make_unique<test::NetTopology>();
        ASSERT_TRUE(lan->ok());
        for (auto [install, name] : {std::pair{&hub_install, "hub"},
                                     {&a, "sender_a"},
                                     {&b, "sender_b"},
                                     {&r1, "receiver_1"},
                                     {&r2, "receiver_2"}}) {
            install->host = lan->add_host(name);
            ASSERT_NE(install->host, nullptr) << name;
        }
        pulse = std::make_unique<test::PulseServer>(std::vector<std::string>{
            // The default sink, first so that it is the default from the start: a
            // stream opened on the default sink follows the default wherever it goes,
            // so the test never moves it, and no sink it listens to is the default.
            "module-null-sink sink_name=parking rate=48000 channels=2 sink_properties=device.description=Parking",
            "module-null-sink sink_name=out_1 rate=48000 channels=2 sink_properties=device.description=One",
            "module-null-sink sink_name=out_2 rate=48000 channels=2 sink_properties=device.description=Two",
            "module-null-sink sink_name=spare rate=48000 channels=2 sink_properties=device.description=Spare",
            // Last, so that a receiver's way from the default to its sink passes none of them.
            "module-null-sink sink_name=tone_a rate=48000 channels=2 sink_properties=device.description=Tone-A",
            "module-null-sink sink_name=tone_b rate=48000 channels=2 sink_properties=device.description=Tone-B",
            "module-null-sink sink_name=tone_c rate=48000 channels=2 sink_properties=device.description=Tone-C"});
        ASSERT_TRUE(pulse->ok()) << pulse->log();
        // The senders capture the tones from the monitors of these sinks.
        for (size_t t = 0; t < kTones.size(); ++t) {
            const std::string sink = std::string("tone_") + static_cast<char>('a' + t);
            tones.push_back(std::make_unique<test::TonePlayer>(sink, kTones[t]));
            ASSERT_TRUE(tones.back()->ok()) << sink;
        }
        for (const char* sink : {"out_1", "out_2", "spare"}) {
            sinks[sink] = std::make_unique<test::SinkListener>(sink);
            ASSERT_TRUE(sinks[sink]->ok()) << sink;
        }
        install(hub_install, "hub", "tw_hub", "");
        install(a, "a", "tw_sender", "aaaaaaaa-0000-4000-8000-00000000000a");
        install(b, "b", "tw_sender", "bbbbbbbb-0000-4000-8000-00000000000b");
        install(r1, "r1", "tw_receiver", "11111111-0000-4000-8000-000000000001");
        install(r2, "r2", "tw_receiver", "22222222-0000-4000-8000-000000000002");
    }

    void TearDown() override {
        programs.clear();
        hub.reset();
        sinks.clear();
        tones.clear();
    }

    // A copy of the program in its own folder, with its identity file written
    // beforehand so that routes can name it before it first runs.
    void install(Install& i, const std::string& folder, const std::string& program, const std::string& uuid) {
        i.dir = dir.file(folder) + "/";
        std::filesystem::create_directory(i.dir);
        i.exe = i.dir + program;
        std::error_code ec;
        std::filesystem::create_hard_link(std::string(TW_BINARY_DIR "/bin/") + program, i.exe, ec);
        if (ec) std::filesystem::copy_file(std::string(TW_BINARY_DIR "/bin/") + program, i.exe);
        i.uuid = uuid;
        const std::string role = program == "tw_sender" ? "sender" : "receiver";
        if (!uuid.empty())
            test::write_file(i.dir + "tide_whistle_id_" + role, uuid + "\n" + host::computer_name() + "\n");
    }

    // What a failure message shows: each program's errors and the end of its screen, and the hub's view.
    std::string state() {
        std::string out;
        for (auto& [install, p] : programs) {
            if (!p) continue;
            const std::string screen = p->screen();
            out += "\n--- " + install->exe + " stderr:\n" + p->err() + "\n--- screen end:\n" +
                   screen.substr(screen.size() > 1500 ? screen.size() - 1500 : 0);
        }
        if (hub) out += "\n--- hub status:\n" + api("GET", "/api/status").body.dump();
        std::string streams;
        pulse->pactl({"list", "sink-inputs"}, &streams);
        std::string sinks_now;
        pulse->pactl({"list", "sinks", "short"}, &sinks_now);
        streams = sinks_now + streams;
        out += "\n--- sound server streams:\n" + streams;
        return out;
    }

    const test::SinkListener& sink(const std::string& name) { return *sinks.at(name); }
    Heard wait_for(const std::string& name, int tone, int timeout_ms = kSoundMs) {
        return sink(name).wait_for(kTones, tone, timeout_ms);
    }
    TerminalProgram& program(const Install& i) { return *programs.at(&i); }
    bool running(const Install& i) const { return programs.count(&i) && programs.at(&i); }

    // --- the programs ---

    void start_hub() {
        ++hub_runs;
        const std::string tag = hub_install.dir + "run" + std::to_string(hub_runs);
        test::run_in(*hub_install.host, [&] {
            hub = std::make_unique<test::ProgramProcess>(hub_install.exe, std::vector<std::string>{}, tag + ".out",
                                                         tag + ".err");
        });
        ASSERT_TRUE(hub->wait_for_output("Hub running.", kStartMs)) << hub->out() << hub->err();
    }
    void stop_hub() {
        hub->signal(SIGTERM);
        EXPECT_EQ(hub->wait_exit(kStopMs), 0);
        EXPECT_NE(hub->out().find("Hub stopped.\n"), std::string::npos) << hub->out();
        EXPECT_FALSE(sanitizer_report(hub->err())) << hub->err();
        hub.reset();
    }

    std::unique_ptr<TerminalProgram> launch(const Install& i, const std::vector<std::string>& args) {
        std::unique_ptr<TerminalProgram> p;
        test::run_in(*i.host, [&] {
            p = std::make_unique<TerminalProgram>(i.exe, args, i.dir + "err",
                                                  std::vector<std::string>{test::child_tsan_options(i.dir)});
        });
        EXPECT_TRUE(p->started());
        return p;
    }

    // A sender on `source`, chosen in its input picker by number.
    void start_sender(const Install& s, const std::string& source) {
        const std::vector<DeviceInfo> sources = enumerate_capture_devices();
        size_t index = 0;
        while (index < sources.size() && sources[index].id != source) ++index;
        ASSERT_LT(index, 9u) << source;
        auto p = launch(s, {});
        ASSERT_NE(p->wait_for_screen("Select INPUT device", kStartMs), std::string::npos) << p->screen() << p->err();
        p->type(std::to_string(index + 1));
        ASSERT_NE(p->wait_for_screen(kFullScreen, kStartMs), std::string::npos) << p->screen() << p->err();
        programs[&s] = std::move(p);
    }

    // A receiver, moved from the default sink to `output` with its arrow keys
    // once it plays.
    void start_receiver(const Install& r, const std::string& output, const std::vector<std::string>& args = {}) {
        const std::vector<DeviceInfo> outputs = enumerate_playback_devices();
        size_t from = 0, to = 0;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].is_default) from = i;
            if (outputs[i].id == output) to = i;
        }
        auto p = launch(r, args);
        // The first redraw of the console loop: keys are read from here on.
        size_t at = p->wait_for_screen("Status: unlocked", kStartMs);
        ASSERT_NE(at, std::string::npos) << p->screen() << p->err();
        for (size_t i = from; i != to; i = (i + 1) % outputs.size()) {
            p->type("\x1b[B");
            at = p->wait_for_screen("Device : " + outputs[(i + 1) % outputs.size()].name, kStartMs, at);
            ASSERT_NE(at, std::string::npos) << p->screen() << p->err();
        }
        programs[&r] = std::move(p);
    }

    // q, then a clean end: exit code 0, the last line, no sanitizer report.
    void quit(const Install& i, const std::string& last_line) {
        TerminalProgram& p = program(i);
        p.type("q");
        EXPECT_EQ(p.wait_exit(kStopMs), 0) << i.exe;
        EXPECT_NE(without_carriage_returns(p.screen()).find(last_line), std::string::npos) << i.exe;
        EXPECT_FALSE(sanitizer_report(p.err())) << p.err();
        programs.erase(&i);
    }
    void quit_all() {
        for (const Install* r : {&r1, &r2})
            if (running(*r)) quit(*r, "Receiver stopped.\n");
        for (const Install* s : {&a, &b})
            if (running(*s)) quit(*s, "Sender stopped.\n");
        if (hub) stop_hub();
    }

    // --- the hub's JSON API, from the test's own place on the LAN ---

    struct Reply {
        int status = 0;
        json body;
    };
    Reply api(const std::string& method, const std::string& path, const json& body = nullptr) {
        const std::string text = body.is_null() ? "" : body.dump();
        // As a browser at the hub's address asks.
        std::string request =
            method + " " + path + " HTTP/1.1\r\nHost: " + hub_install.host->ip + ":4466\r\nConnection: close\r\n";
        if (!text.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
        request += "\r\n" + text;
        const test::RawExchange ex = test::tcp_exchange(4466, request, 5000, hub_install.host->ip);
        Reply r;
        const size_t split = ex.reply.find("\r\n\r\n");
        if (!ex.connected || split == std::string::npos || ex.reply.size() < 12) return r;
        r.status = std::stoi(ex.reply.substr(9, 3));
        r.body = json::parse(ex.reply.substr(split + 4), nullptr, false);
        return r;
    }
    // The endpoint with that UUID in /api/status, or null.
    json endpoint(const std::string& uuid) {
        const Reply r = api("GET", "/api/status");
        if (r.status != 200 || !r.body.is_object()) return nullptr;
        for (const char* list : {"senders", "receivers"})
            for (const json& e : r.body[list])
                if (e.value("uuid", "") == uuid) return e;
        return nullptr;
    }
    bool wait_endpoint(const std::string& uuid, const std::function<bool(const json&)>& holds, int timeout_ms) {
        return test::wait_until(
            [&] {
                const json e = endpoint(uuid);
                return !e.is_null() && holds(e);
            },
            timeout_ms, 200);
    }
    static json route(const Install& r, const Install& primary, const std::vector<const Install*>& fallbacks = {}) {
        json f = json::array();
        for (const Install* s : fallbacks) f.push_back(s->uuid);
        return {{"receiver_uuid", r.uuid},
                {"receiver_name", ""},
                {"primary_sender_uuid", primary.uuid},
                {"fallback_sender_uuids", f}};
    }
    // Waits until the hub's /api/status shows it up for `seconds`.
    bool hub_up_for(int seconds, int timeout_ms) {
        return test::wait_until(
            [&] {
                const json status = api("GET", "/api/status").body;
                return status.is_object() && status.contains("hub") && status["hub"].value("uptime_s", 0) >= seconds;
            },
            timeout_ms, 200);
    }
    // PUT as the web page does: the whole configuration.
    void put_routes(const std::vector<json>& routes) {
        const Reply r = api("PUT", "/api/config", {{"version", 1}, {"routes", routes}});
        ASSERT_EQ(r.status, 200) << r.body.dump();
    }

    // Hub, sender A on tone A and sender B on tone B, both seen by the hub.
    void start_hub_and_senders() {
        ASSERT_NO_FATAL_FAILURE(start_hub());
        ASSERT_NO_FATAL_FAILURE(start_sender(a, "tone_a.monitor"));
        ASSERT_NO_FATAL_FAILURE(start_sender(b, "tone_b.monitor"));
        for (const Install* s : {&a, &b})
            ASSERT_TRUE(wait_endpoint(
                s->uuid, [&](const json& e) { return e.value("ip", "") == s->host->ip; }, kStartMs))
                << s->uuid << state();
    }
};

TEST_F(WholeSystem, FindsTheHubPlaysItsRoutesSwapsThemAndKeepsThemOverAHubRestart) {
    ASSERT_NO_FATAL_FAILURE(start_hub_and_senders());
    const std::string hub_at = hub_install.host->ip + ":4465";
    for (const Install* s : {&a, &b}) {
        const std::string screen = program(*s).screen();
        EXPECT_NE(screen.find(hub_at + "\x1b[0m  \x1b[2m(via mDNS)"), std::string::npos) << screen;
    }

    // Routes before the receivers first run: they get their senders from the hub.
    put_routes({route(r1, a), route(r2, b)});
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1"));
    ASSERT_NO_FATAL_FAILURE(start_receiver(r2, "out_2"));
    for (auto [r, s] : {std::pair{&r1, &a}, {&r2, &b}}) {
        EXPECT_NE(program(*r).wait_for_screen(
                      "Asking hub " + hub_at + " for assignment... got " + s->host->ip + ":4464", kStartMs),
                  std::string::npos)
            << program(*r).screen();
    }
    EXPECT_EQ(wait_for("out_1", kToneA).tone, kToneA) << state();
    EXPECT_EQ(wait_for("out_2", kToneB).tone, kToneB);
    EXPECT_TRUE(wait_endpoint(
        r1.uuid, [&](const json& e) { return e["current_peer_ip"] == a.host->ip; }, kStartMs));
    EXPECT_TRUE(wait_endpoint(
        r2.uuid, [&](const json& e) { return e["current_peer_ip"] == b.host->ip; }, kStartMs));

    // The swap: each sink carries the other sound.
    const auto t0 = Clock::now();
    put_routes({route(r1, b), route(r2, a)});
    EXPECT_EQ(wait_for("out_1", kToneB).tone, kToneB);
    EXPECT_EQ(wait_for("out_2", kToneA).tone, kToneA);
    const auto swap_ms = ms_since(t0);
    RecordProperty("swap_ms", static_cast<int>(swap_ms));
    EXPECT_TRUE(program(r1).wait_for_err("\n[hub] switched to " + b.host->ip + ":4464\n", kStartMs))
        << program(r1).err();
    EXPECT_TRUE(program(r2).wait_for_err("\n[hub] switched to " + a.host->ip + ":4464\n", kStartMs))
        << program(r2).err();

    auto primaries_of = [](const json& config) {
        std::map<std::string, std::string> out;
        for (const json& r : config["routes"]) out[r["receiver_uuid"]] = r["primary_sender_uuid"];
        return out;
    };
    // The routes file holds them.
    const json file =
        json::parse(test::read_file(hub_install.dir + "tide_whistle_hub.json").value_or(""), nullptr, false);
    ASSERT_TRUE(file.is_object()) << "routes file";
    ASSERT_EQ(file["routes"].size(), 2u) << file.dump();
    std::map<std::string, std::string> primaries = primaries_of(file);
    EXPECT_EQ(primaries[r1.uuid], b.uuid);
    EXPECT_EQ(primaries[r2.uuid], a.uuid);
    const auto before_restart = primaries_of(api("GET", "/api/config").body);

    // Without the hub the receivers play on: two seconds of it, heard as a
    // whole, each sink's tone unbroken. A new hub run has the same routes.
    stop_hub();
    const auto hub_gone = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int without_hub_ms = static_cast<int>(ms_between(hub_gone, Clock::now()));
    for (auto [name, tone] : {std::pair{"out_1", kToneB}, {"out_2", kToneA}}) {
        SCOPED_TRACE(name);
        const std::vector<int16_t> without_hub = sink(name).last(without_hub_ms);
        EXPECT_EQ(without_hub.size(), samples_in(without_hub_ms));
        EXPECT_EQ(test::count_gaps(without_hub, kChannels, kRate), 0u) << state();
        EXPECT_EQ(test::hear(without_hub, kChannels, kRate, kTones).tone, tone) << state();
    }
    ASSERT_NO_FATAL_FAILURE(start_hub());
    EXPECT_EQ(primaries_of(api("GET", "/api/config").body), before_restart);
    // The new hub run knows the receiver again from its next REGISTER (every 30 s).
    EXPECT_TRUE(wait_endpoint(
        r1.uuid, [&](const json& e) { return e["current_peer_ip"] == b.host->ip; }, 30000 + kStartMs));
    EXPECT_EQ(wait_for("out_1", kToneB).tone, kToneB);
    EXPECT_EQ(wait_for("out_2", kToneA).tone, kToneA);

    quit_all();
}

// A hub killed and started again while a receiver plays its routed sender,
// with the receiver's REGISTER reaching the new hub before the sender's: the
// new hub does not tell it "no sender online" for a sender it has not had
// time to hear from, so it plays on without a gap. Slow: every endpoint
// registers only every 30 s.
TEST_F(WholeSystem, AReceiverPlaysOnThroughAKilledHubWhoseNewRunHearsItFirst) {
    constexpr int kRegisterMs = 30000;
    const milliseconds period(kRegisterMs);
    const auto listed = [](const json&) { return true; };
    // Recorded across the restart; the other sinks keep their short recordings.
    sinks["out_1"] = std::make_unique<test::SinkListener>("out_1", 4 * kRegisterMs);
    ASSERT_TRUE(sink("out_1").ok());
    ASSERT_NO_FATAL_FAILURE(start_hub());
    put_routes({route(r1, a)});
    ASSERT_NO_FATAL_FAILURE(start_sender(a, "tone_a.monitor"));
    // Sender A's REGISTERs come every 30 s from its first, which the hub lists at once.
    ASSERT_TRUE(wait_endpoint(a.uuid, listed, kStartMs)) << state();
    const auto a_registered = Clock::now();
    // The receiver's REGISTERs about half a period behind A's: a hub killed
    // just after one of A's has as long to come up again before the
    // receiver's next one, and hears that one well before A's.
    std::this_thread::sleep_until(a_registered + period / 2 - std::chrono::seconds(3));
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1"));
    // Its reporter's REGISTER names its audio port; the start-up query's names none.
    ASSERT_TRUE(wait_endpoint(
        r1.uuid, [](const json& e) { return e.value("port", 0) != 0; }, kStartMs))
        << state();
    const auto r_registered = Clock::now();
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA) << state();
    const auto recorded_from = Clock::now();

    // Killed just after one of sender A's REGISTERs (a moment for it to
    // arrive), so that the receiver's next one reaches the new hub first.
    auto kill_at = a_registered + std::chrono::seconds(2);
    while (kill_at <= Clock::now()) kill_at += period;
    auto r_next = r_registered;
    while (r_next <= kill_at) r_next += period;
    RecordProperty("restart_budget_ms", static_cast<int>(ms_between(kill_at, r_next)));
    std::this_thread::sleep_until(kill_at);
    hub->signal(SIGKILL);
    EXPECT_EQ(hub->wait_exit(kStopMs), -1);
    hub.reset();
    ASSERT_NO_FATAL_FAILURE(start_hub());
    const auto restarted = Clock::now();
    RecordProperty("restart_ms", static_cast<int>(ms_between(kill_at, restarted)));
    ASSERT_LT(restarted, r_next) << "the new hub came up after the receiver's REGISTER";
    ASSERT_TRUE(wait_endpoint(r1.uuid, listed, kRegisterMs + kStartMs)) << state();
    ASSERT_TRUE(endpoint(a.uuid).is_null()) << "the receiver's REGISTER came first";

    // A is listed at its next REGISTER, within one period of the restart,
    // not a period later.
    const auto a_next = kill_at - std::chrono::seconds(2) + period;
    EXPECT_TRUE(wait_endpoint(a.uuid, listed, static_cast<int>(ms_between(Clock::now(), a_next + period / 3))))
        << state();
    // On past the hub's warm-up, whose end tells every receiver its route once
    // more: its uptime (counted from a moment before the warm-up starts)
    // reaches the warm-up's length just before that end, and a few seconds
    // from then let a receiver act on it.
    ASSERT_TRUE(hub_up_for(kWarmupS, kRegisterMs + kStartMs)) << state();
    std::this_thread::sleep_for(std::chrono::seconds(5));

    const int recorded_ms = static_cast<int>(ms_between(recorded_from, Clock::now()));
    RecordProperty("recorded_ms", recorded_ms);
    const std::vector<int16_t> through = sink("out_1").last(recorded_ms);
    EXPECT_EQ(through.size(), samples_in(recorded_ms));
    EXPECT_EQ(test::count_gaps(through, kChannels, kRate), 0u) << state();
    EXPECT_EQ(test::hear(through, kChannels, kRate, kTones).tone, kToneA);
    EXPECT_EQ(program(r1).err().find("route cleared"), std::string::npos) << program(r1).err();
    EXPECT_EQ(endpoint(r1.uuid).value("current_peer_ip", ""), a.host->ip);

    quit_all();
}

TEST_F(WholeSystem, CommandsFromTheApiActOnTheirEndpointOnly) {
    ASSERT_NO_FATAL_FAILURE(start_hub_and_senders());
    put_routes({route(r1, a), route(r2, b)});
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1"));
    ASSERT_NO_FATAL_FAILURE(start_receiver(r2, "out_2"));
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA);
    ASSERT_EQ(wait_for("out_2", kToneB).tone, kToneB);

    // Mute: receiver 1 falls silent, receiver 2 plays on; unmute brings it back.
    ASSERT_EQ(api("POST", "/api/mute", {{"receiver_uuid", r1.uuid}, {"muted", true}}).status, 200);
    EXPECT_EQ(wait_for("out_1", Heard::kSilence).tone, Heard::kSilence);
    EXPECT_TRUE(wait_endpoint(
        r1.uuid, [](const json& e) { return e["muted"] == true; }, kStartMs));
    EXPECT_EQ(wait_for("out_2", kToneB).tone, kToneB);
    EXPECT_EQ(endpoint(r2.uuid)["muted"], false);
    ASSERT_EQ(api("POST", "/api/mute", {{"receiver_uuid", r1.uuid}, {"muted", false}}).status, 200);
    EXPECT_EQ(wait_for("out_1", kToneA).tone, kToneA);

    // Output device of receiver 2: its sound moves to the spare sink.
    const json outputs = endpoint(r2.uuid)["output_devices"];
    int spare = -1;
    for (size_t i = 0; i < outputs.size(); ++i)
        if (outputs[i]["name"] == "Spare") spare = static_cast<int>(i);
    ASSERT_GE(spare, 0) << outputs.dump();
    ASSERT_EQ(api("POST", "/api/select_device", {{"receiver_uuid", r2.uuid}, {"index", spare}}).status, 200);
    EXPECT_EQ(wait_for("spare", kToneB).tone, kToneB);
    EXPECT_EQ(wait_for("out_2", Heard::kSilence).tone, Heard::kSilence);
    EXPECT_TRUE(program(r2).wait_for_err("\n[hub] output device set to 'Spare'\n", kStartMs)) << program(r2).err();
    EXPECT_EQ(wait_for("out_1", kToneA).tone, kToneA);
    EXPECT_TRUE(wait_endpoint(
        r2.uuid, [&](const json& e) { return e["selected_device_index"] == spare; }, kStartMs));

    // Input device of sender A, which both receivers now play: both hear its new input.
    put_routes({route(r1, a), route(r2, a)});
    ASSERT_EQ(wait_for("spare", kToneA).tone, kToneA);
    const std::vector<DeviceInfo> sources = enumerate_capture_devices();
    int tone_c = -1;
    for (size_t i = 0; i < sources.size(); ++i)
        if (sources[i].id == "tone_c.monitor") tone_c = static_cast<int>(i);
    ASSERT_EQ(api("POST", "/api/select_device", {{"sender_uuid", a.uuid}, {"index", tone_c}}).status, 200);
    EXPECT_EQ(wait_for("out_1", kToneC).tone, kToneC);
    EXPECT_EQ(wait_for("spare", kToneC).tone, kToneC);
    EXPECT_TRUE(program(a).wait_for_err(
        "\n[hub] input device set to '" + sources[static_cast<size_t>(tone_c)].name + "'\n", kStartMs))
        << program(a).err();

    quit_all();
}

// A sender that stops counts offline 5 s after its last report (the record
// itself stays for a minute), and the hub tells the receivers routed to it at
// once: one falls back, one with no other sender goes idle. Done once, for
// both cases.
TEST_F(WholeSystem, AnOfflineSenderGivesWayToTheFallbackOrToSilenceAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(start_hub_and_senders());
    put_routes({route(r1, a, {&b}), route(r2, a)});
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1"));
    ASSERT_NO_FATAL_FAILURE(start_receiver(r2, "out_2"));
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA);
    ASSERT_EQ(wait_for("out_2", kToneA).tone, kToneA);

    quit(a, "Sender stopped.\n");
    EXPECT_TRUE(program(r1).wait_for_err("\n[hub] switched to " + b.host->ip + ":4464\n", kStartMs))
        << program(r1).err();
    EXPECT_TRUE(program(r2).wait_for_err("\n[hub] route cleared by admin (disconnecting)\n", kStartMs))
        << program(r2).err();
    const json gone = endpoint(a.uuid);
    ASSERT_FALSE(gone.is_null()) << "the hub keeps sender A's record";
    EXPECT_GT(gone.value("last_seen_ms_ago", int64_t{0}), 5000) << "and shows it offline";
    EXPECT_EQ(wait_for("out_1", kToneB).tone, kToneB);
    EXPECT_EQ(wait_for("out_2", Heard::kSilence).tone, Heard::kSilence);
    EXPECT_NE(program(r2).wait_for_screen("(none \xE2\x80\x94 idle)", kStartMs), std::string::npos);
    EXPECT_TRUE(wait_endpoint(
        r2.uuid, [](const json& e) { return e["state"] == "idle"; }, kStartMs));

    // Sender A back: its first REGISTER has the hub tell both receivers at
    // once, not at their own next REGISTER.
    ASSERT_NO_FATAL_FAILURE(start_sender(a, "tone_a.monitor"));
    EXPECT_EQ(wait_for("out_1", kToneA).tone, kToneA);
    EXPECT_EQ(wait_for("out_2", kToneA).tone, kToneA);

    quit_all();
}

// When `tone` starts on the sink after `since`, in ms after `since`: the end
// of the first 20 ms of the recording from then on that carry it; -1 when
// none do. The recording is taken to end now, so the recorder's own delay
// only makes the figure larger.
int onset_ms(const test::SinkListener& sink, int tone, Clock::time_point since) {
    constexpr size_t kWindow = kRate / 50, kStep = kRate / 1000;
    const int span = static_cast<int>(ms_since(since));
    const std::vector<int16_t> recorded = sink.last(span);
    const size_t frames = recorded.size() / kChannels;
    for (size_t f = 0; f + kWindow <= frames; f += kStep) {
        const std::vector<int16_t> stretch(recorded.begin() + static_cast<std::ptrdiff_t>(f * kChannels),
                                           recorded.begin() + static_cast<std::ptrdiff_t>((f + kWindow) * kChannels));
        if (test::hear(stretch, kChannels, kRate, kTones).tone == tone)
            return span - static_cast<int>((frames - f - kWindow) * 1000 / kRate);
    }
    return -1;
}

// A primary killed outright: the receiver's sink plays the fallback within 7 s
// of the kill. The primary started again from its folder plays again within
// 3 s of its first REGISTER, whose time the test bounds from below with the
// hub's /api/status readings around it.
TEST_F(WholeSystem, AKilledPrimaryGivesWayToItsFallbackWithinSevenSecondsAndComesBackWithinThree) {
    constexpr int kFallbackMs = 7000;
    constexpr int kReturnMs = 3000;
    sinks["out_1"] = std::make_unique<test::SinkListener>("out_1", 30000);
    ASSERT_TRUE(sink("out_1").ok());
    ASSERT_NO_FATAL_FAILURE(start_hub_and_senders());
    put_routes({route(r1, a, {&b})});
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1"));
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA) << state();

    program(a).signal(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_EQ(program(a).wait_exit(kStopMs), -1);
    programs.erase(&a);
    ASSERT_EQ(wait_for("out_1", kToneB, kStartMs).tone, kToneB) << state();
    const int fallback_ms = onset_ms(sink("out_1"), kToneB, killed);
    RecordProperty("kill_to_fallback_ms", fallback_ms);
    EXPECT_GE(fallback_ms, 0);
    EXPECT_LE(fallback_ms, kFallbackMs) << state();

    const auto age_of = [](const json& e) { return e.is_object() ? e.value("last_seen_ms_ago", int64_t{-1}) : -1; };
    ASSERT_GT(age_of(endpoint(a.uuid)), 5000) << "offline, yet still listed";
    // Watched while the sender starts. Its REGISTER came after the last
    // reading that showed it offline was asked for; and when a reading shows
    // it online, its last report came between that reading's request less its
    // age and its answer less its age. That report is the REGISTER unless a
    // STATUS, 500 ms behind the REGISTER, may have come since.
    using std::chrono::milliseconds;
    std::optional<Clock::time_point> registered;
    std::thread watch([&] {
        auto offline_at = Clock::now();
        for (const auto deadline = offline_at + milliseconds(kStartMs); !registered && Clock::now() < deadline;) {
            const auto asked = Clock::now();
            const int64_t age = age_of(endpoint(a.uuid));
            const auto answered = Clock::now();
            if (age < 0 || age > 5000) {
                offline_at = asked;
            } else {
                const auto earliest = asked - milliseconds(age + 1), latest = answered - milliseconds(age);
                registered = latest - offline_at < milliseconds(500) ? std::max(earliest, offline_at) : offline_at;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    start_sender(a, "tone_a.monitor");
    watch.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(registered.has_value()) << state();
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA) << state();
    const int return_ms = onset_ms(sink("out_1"), kToneA, *registered);
    RecordProperty("register_to_primary_ms", return_ms);
    EXPECT_GE(return_ms, 0);
    EXPECT_LE(return_ms, kReturnMs) << state();

    quit_all();
}

// 5 % of the STATUS reports lost on their way to the hub move no receiver: in
// at least 30 s no ASSIGNMENT reaches it but the answers to its own REGISTERs,
// and its sink plays the primary without a gap.
TEST_F(WholeSystem, LostStatusReportsMoveNoReceiver) {
    constexpr int kWindowMs = 30000;
    constexpr uint64_t kDropsAtLeast = 5;
    sinks["out_1"] = std::make_unique<test::SinkListener>("out_1", 4 * kWindowMs);
    ASSERT_TRUE(sink("out_1").ok());
    ASSERT_NO_FATAL_FAILURE(start_hub_and_senders());
    put_routes({route(r1, a, {&b})});
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1"));
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA) << state();
    // Past the hub's warm-up, whose end tells every receiver its route once.
    ASSERT_TRUE(hub_up_for(kWarmupS + 2, 60000));

    // What the receiver sends and gets: each REGISTER is answered with one
    // ASSIGNMENT, which is on its way for a moment at most.
    std::unique_ptr<test::DatagramLoss> assignments, registers, lost_status;
    test::run_in(*r1.host, [&] {
        assignments = std::make_unique<test::DatagramLoss>(kPacketAssignment, 0);
        registers = std::make_unique<test::DatagramLoss>(kPacketRegister, 0, test::DatagramLoss::Hook::output);
    });
    ASSERT_TRUE(assignments->ok() && registers->ok());
    uint64_t answers = 0, asked = 0;
    const auto settled = [&] {
        const uint64_t a0 = assignments->seen(), r0 = registers->seen();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        answers = assignments->seen();
        asked = registers->seen();
        return answers == a0 && asked == r0;
    };
    ASSERT_TRUE(test::wait_until(settled, 5000, 0));
    const uint64_t answers_before = answers, asked_before = asked;

    test::run_in(*hub_install.host, [&] { lost_status = std::make_unique<test::DatagramLoss>(kPacketStatus, 5); });
    ASSERT_TRUE(lost_status->ok());
    const auto from = Clock::now();
    ASSERT_TRUE(test::wait_until(
        [&] {
            return Clock::now() - from >= std::chrono::milliseconds(kWindowMs) &&
                   lost_status->dropped() >= kDropsAtLeast;
        },
        4 * kWindowMs, 500));
    const uint64_t dropped = lost_status->dropped();
    const uint64_t seen = lost_status->seen();
    lost_status.reset();
    const int recorded_ms = static_cast<int>(ms_since(from));
    const std::vector<int16_t> through = sink("out_1").last(recorded_ms);
    EXPECT_TRUE(
        test::wait_until([&] { return settled() && answers - answers_before == asked - asked_before; }, 5000, 0))
        << answers - answers_before << " ASSIGNMENTs for " << asked - asked_before << " REGISTERs";
    RecordProperty("status_seen", static_cast<int>(seen));
    RecordProperty("status_dropped", static_cast<int>(dropped));
    RecordProperty("recorded_ms", recorded_ms);

    EXPECT_EQ(test::count_gaps(through, kChannels, kRate), 0u) << state();
    EXPECT_EQ(test::hear(through, kChannels, kRate, kTones).tone, kToneA);
    EXPECT_EQ(endpoint(r1.uuid).value("current_peer_ip", ""), a.host->ip);

    quit_all();
}

TEST_F(WholeSystem, PlaysThroughLossJitterAndAKilledSender) {
    ASSERT_NO_FATAL_FAILURE(start_hub_and_senders());
    // No routes: the receivers keep the senders their command lines name.
    const std::string hub_option = "--hub=" + hub_install.host->ip;
    ASSERT_NO_FATAL_FAILURE(start_receiver(r1, "out_1", {a.host->ip, hub_option}));
    test::DelayRelay relay(test::NetTopology::kBridgeIp, b.host->ip, 4464, 30);
    ASSERT_TRUE(relay.ok());
    ASSERT_NO_FATAL_FAILURE(
        start_receiver(r2, "out_2", {test::NetTopology::kBridgeIp, std::to_string(relay.port()), hub_option}));
    ASSERT_EQ(wait_for("out_1", kToneA).tone, kToneA);
    // Datagrams written in the order they come scramble the tone a little, but
    // it is still sender B's and nothing else's.
    auto plays_b_through_jitter = [&] {
        return test::wait_until(
            [&] {
                const Heard h = sink("out_2").heard(kTones);
                return h.tone == kToneB || (h.tone == Heard::kSomethingElse && h.share[kToneB] > 0.25 &&
                                            h.share[kToneB] > 3 * std::max(h.share[kToneA], h.share[kToneC]));
            },
            kSoundMs, 50);
    };
    ASSERT_TRUE(plays_b_through_jitter()) << sink("out_2").heard(kTones).level_dbfs;
    auto lost = [&](const Install& r) { return endpoint(r.uuid).value("packets_lost", uint64_t{0}); };
    auto received = [&](const Install& r) { return endpoint(r.uuid).value("packets_rx", uint64_t{0}); };

    // 5% of AUDIO dropped on receiver 1's way in, for a while.
    ASSERT_TRUE(wait_endpoint(
        r1.uuid, [](const json& e) { return e["packets_rx"] > 300; }, kStartMs));
    const uint64_t lost_before = lost(r1);
    std::unique_ptr<test::AudioLoss> loss;
    test::run_in(*r1.host, [&] { loss = std::make_unique<test::AudioLoss>(5); });
    ASSERT_TRUE(loss->ok());
    ASSERT_TRUE(test::wait_until([&] { return loss->seen() >= 1000; }, 60000, 200));  // each look runs nft
    EXPECT_EQ(wait_for("out_1", kToneA).tone, kToneA) << "plays on through the loss";
    const uint64_t dropped = loss->dropped();
    const uint64_t seen = loss->seen();
    loss.reset();
    EXPECT_GT(dropped, 0u);
    // The hub's figure follows within a report or two.
    uint64_t counted = 0;
    test::wait_until(
        [&] {
            counted = lost(r1) - lost_before;
            return counted >= dropped;
        },
        kStartMs, 200);
    // Every drop is counted; a loaded machine loses some more of its own (a
    // full socket buffer or ring), which count as well.
    EXPECT_GE(counted + 2, dropped);
    EXPECT_LE(counted, dropped + seen / 10);
    RecordProperty("audio_dropped", static_cast<int>(dropped));
    RecordProperty("packets_lost_counted", static_cast<int>(counted));

    // Jitter and reordering on receiver 2's way: it plays on, and every
    // datagram the relay passed on is counted as received. (A datagram that
    // comes late counts the gap after it again, so the loss count only has a
    // bound here: each arrival can add at most the datagrams of 30 ms.)
    ASSERT_TRUE(test::wait_until([&] { return relay.audio_relayed() > 1000; }, 60000));
    EXPECT_GT(relay.audio_reordered(), 0u);
    RecordProperty("audio_reordered", static_cast<int>(relay.audio_reordered()));
    EXPECT_TRUE(plays_b_through_jitter());
    ASSERT_TRUE(wait_endpoint(
        r2.uuid, [](const json& e) { return e["packets_rx"] > 1000; }, kStartMs));
    const uint64_t relayed = relay.audio_relayed();
    const json r2_status = endpoint(r2.uuid);
    const uint64_t r2_rx = r2_status.value("packets_rx", uint64_t{0});
    EXPECT_LE(r2_rx, relayed + 10);  // the relay counts first
    EXPECT_GE(r2_rx + 600, relayed) << "within a few reports";
    EXPECT_LT(r2_status.value("packets_lost", uint64_t{0}), 20 * r2_rx);

    // Sender A killed mid-stream: receiver 1 plays silence and lives; a sender
    // back on that address is heard again.
    program(a).signal(SIGKILL);
    EXPECT_EQ(program(a).wait_exit(kStopMs), -1);
    programs.erase(&a);
    EXPECT_EQ(wait_for("out_1", Heard::kSilence).tone, Heard::kSilence);
    const uint64_t rx_when_killed = received(r1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(waitpid(program(r1).pid(), nullptr, WNOHANG), 0) << "receiver 1 still runs";
    ASSERT_NO_FATAL_FAILURE(start_sender(a, "tone_a.monitor"));
    EXPECT_EQ(wait_for("out_1", kToneA).tone, kToneA);
    EXPECT_TRUE(wait_endpoint(
        r1.uuid, [&](const json& e) { return e["packets_rx"] > rx_when_killed; }, kStartMs));

    quit_all();
}

}  // namespace
}  // namespace tw
