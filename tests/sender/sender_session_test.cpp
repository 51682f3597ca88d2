// The running sender's shared state without devices: captures made by a
// factory the test controls.
#include "sender/sender_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstring>

namespace tw {
namespace {

// What every fake capture did, in order, across objects.
struct CaptureLog {
    std::vector<std::string> events;
    std::vector<CaptureCallback> callbacks;
};

class FakeCapture : public AudioCapture {
public:
    FakeCapture(CaptureLog& log, int id, bool open_ok, bool start_ok)
        : log_(log), id_(id), open_ok_(open_ok), start_ok_(start_ok) {}
    ~FakeCapture() override { log_.events.push_back("destroy " + std::to_string(id_)); }
    bool open(const DeviceInfo& device, const AudioFormat& format, uint32_t frames) override {
        log_.events.push_back("open " + std::to_string(id_) + " " + device.id + " " +
                              std::to_string(format.sample_rate) + "/" + std::to_string(format.channels) + "/" +
                              std::to_string(frames));
        return open_ok_;
    }
    bool start(CaptureCallback cb) override {
        log_.events.push_back("start " + std::to_string(id_));
        if (start_ok_) log_.callbacks.push_back(std::move(cb));
        return start_ok_;
    }
    void stop() override { log_.events.push_back("stop " + std::to_string(id_)); }
    bool is_running() const override { return false; }
    AudioFormat format() const override { return {}; }

private:
    CaptureLog& log_;
    int id_;
    bool open_ok_, start_ok_;
};

class SenderSessionTest : public ::testing::Test {
protected:
    std::atomic<bool> running{true};
    StatusView view;
    StreamServer stream{4464, 44100, 2};
    CaptureLog log;
    int made = 0;
    // Devices whose id is "bad-open" or "bad-start" fail at that step.
    SenderSession session{running, stream, view, [this]() -> std::unique_ptr<AudioCapture> {
                              const int id = made++;
                              return std::make_unique<FakeCapture>(log, id, next_open_ok, next_start_ok);
                          }};
    bool next_open_ok = true;
    bool next_start_ok = true;

    void SetUp() override {
        stream.set_status(&view);
        session.devices = {{"Mic", "mic", 2, 44100, DeviceFlow::capture, true},
                           {"Line \x1b[31mIn", "line", 2, 48000, DeviceFlow::capture, false},
                           {"Monitor", "mon", 2, 48000, DeviceFlow::capture, false}};
        session.device_status.assign(3, "");
        session.format = {44100, 2, 1};
        session.buffer_frames = 882;
        session.uuid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        std::snprintf(view.device, sizeof view.device, "Mic");
        ASSERT_TRUE(start_first_capture(session, 0));
        log.events.clear();
    }
};

TEST_F(SenderSessionTest, SwitchStartsTheNewCaptureBeforeStoppingTheOld) {
    ASSERT_TRUE(switch_input_device(session, 1));
    EXPECT_EQ(log.events, (std::vector<std::string>{"open 1 line 44100/2/882", "start 1", "stop 0", "destroy 0"}))
        << "the start-up format is kept; the new device's own is not consulted";
    EXPECT_EQ(session.input_device_index.load(), 1);
    EXPECT_EQ(session.delivering_device_index.load(), 1);
    EXPECT_STREQ(view.device, "Line \x1b[31mIn") << "drawn through terminal_safe later";
}

TEST_F(SenderSessionTest, FailedSwitchKeepsTheOldCaptureAndTellsTheHubTheTruth) {
    struct Row {
        const char* name;
        bool open_ok, start_ok;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {"open fails", false, true, {"open 1 line 44100/2/882", "destroy 1"}},
        {"start fails", true, false, {"open 2 line 44100/2/882", "start 2", "stop 2", "destroy 2"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        log.events.clear();
        next_open_ok = r.open_ok;
        next_start_ok = r.start_ok;
        EXPECT_FALSE(switch_input_device(session, 1));
        EXPECT_EQ(log.events, r.events) << "capture 0 neither stopped nor destroyed";
        EXPECT_EQ(session.device_status, (std::vector<std::string>{"", "unavailable", ""}));
        EXPECT_EQ(session.input_device_index.load(), 1) << "the list's cursor stays on the tried row";
        EXPECT_EQ(session.delivering_device_index.load(), 0) << "the hub is told the device that delivers";
        EXPECT_STREQ(view.device, "Mic");
    }
    // A working device afterwards clears nothing but its own status text.
    next_open_ok = next_start_ok = true;
    EXPECT_TRUE(switch_input_device(session, 2));
    EXPECT_EQ(session.device_status, (std::vector<std::string>{"", "unavailable", ""}));
    EXPECT_EQ(session.delivering_device_index.load(), 2);
}

TEST_F(SenderSessionTest, IndexOutsideTheListChangesNothing) {
    for (int index : {-1, 3, 65535}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(switch_input_device(session, index));
        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(session.input_device_index.load(), 0);
    }
}

TEST_F(SenderSessionTest, CapturedBuffersAreMeteredUntilAStopBegins) {
    ASSERT_EQ(log.callbacks.size(), 1u);
    const int16_t frames[4] = {16384, -8192, 0, 0};
    log.callbacks[0](frames, 2);
    EXPECT_EQ(view.packets.load(), 1u);
    EXPECT_FLOAT_EQ(view.peak[0].load(), 0.5f);
    EXPECT_FLOAT_EQ(view.peak[1].load(), 0.25f);
    take_peak(view.peak[0]);  // a redraw just before the STATUS
    HubStatusSnapshot s = make_sender_snapshot(stream);
    EXPECT_EQ(s.role, kRoleSender);
    EXPECT_EQ(s.state, 0) << "no receiver yet";
    EXPECT_EQ(s.sample_rate, 44100u);
    EXPECT_EQ(s.channels, 2);
    EXPECT_FLOAT_EQ(s.peak_l, 0.5f) << "the level that plays, whenever the view was drawn";
    EXPECT_FLOAT_EQ(s.peak_r, 0.25f);
    EXPECT_FLOAT_EQ(view.peak[1].load(), 0.25f) << "the view's own meters stay for the view";
    EXPECT_EQ(s.packets_rx, 1u);
    s = make_sender_snapshot(stream);
    EXPECT_FLOAT_EQ(s.peak_l, 0.0f) << "each STATUS carries what came since the last one";

    running.store(false);
    log.callbacks[0](frames, 2);
    EXPECT_EQ(view.packets.load(), 1u) << "dropped once a stop has begun";
}

TEST_F(SenderSessionTest, OnlyASelectDeviceCommandForThisSenderIsTaken) {
    auto command = [&](const std::string& uuid, uint8_t code, uint16_t value) {
        return build_command({uuid, code, value});
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> datagram;
        int expected;
    };
    auto bytes = [](const auto& a) { return std::vector<uint8_t>(a.begin(), a.end()); };
    std::vector<uint8_t> other_type = bytes(command(session.uuid, kCommandSelectDevice, 1));
    other_type[5] = kPacketAssignment;
    std::vector<uint8_t> short_payload = bytes(command(session.uuid, kCommandSelectDevice, 1));
    short_payload.resize(kHeaderSize + kCommandPayload - 1);
    const std::vector<Row> rows = {
        {"select device 1", bytes(command(session.uuid, kCommandSelectDevice, 1)), 1},
        {"the whole u16", bytes(command(session.uuid, kCommandSelectDevice, 65535)), 65535},
        {"another uuid", bytes(command("aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff", kCommandSelectDevice, 1)), -1},
        {"a prefix of the uuid", bytes(command(session.uuid.substr(0, 35), kCommandSelectDevice, 1)), -1},
        {"mute", bytes(command(session.uuid, kCommandMute, 1)), -1},
        {"not a COMMAND", other_type, -1},
        {"39 payload bytes", short_payload, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TWPacketHeader header;
        std::memcpy(&header, r.datagram.data(), kHeaderSize);
        session.pending_device_index.store(-1);
        handle_hub_command(session, header, r.datagram.data() + kHeaderSize, r.datagram.size() - kHeaderSize);
        EXPECT_EQ(session.pending_device_index.load(), r.expected);
    }
    // A later request before the loop takes it replaces the earlier one.
    for (uint16_t v : {2, 0}) {
        const auto d = command(session.uuid, kCommandSelectDevice, v);
        TWPacketHeader header;
        std::memcpy(&header, d.data(), kHeaderSize);
        handle_hub_command(session, header, d.data() + kHeaderSize, kCommandPayload);
    }
    EXPECT_EQ(session.pending_device_index.load(), 0);
}

}  // namespace
}  // namespace tw
