#pragma once
// What the running sender shares between its console loop, its capture
// callback and its hub reporter callbacks, and the input-device switch.
// The sender's run owns one of these; every thread that uses it ends first.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/audio/audio_capture.hpp"
#include "common/audio/device_info.hpp"
#include "common/protocol/datagrams.hpp"
#include "common/reporter/hub_status_snapshot.hpp"
#include "sender/stream_server.hpp"

namespace tw {

using CaptureFactory = std::function<std::unique_ptr<AudioCapture>()>;
using CaptureCallback = std::function<void(const int16_t* samples, size_t frames)>;

struct SenderSession {
    SenderSession(std::atomic<bool>& running, StreamServer& stream, StatusView& view, CaptureFactory create)
        : running(running), stream(stream), view(view), create_capture(std::move(create)) {}

    std::atomic<bool>& running;
    StreamServer& stream;
    StatusView& view;
    CaptureFactory create_capture;

    std::vector<DeviceInfo> devices;
    std::vector<std::string> device_status;  // "" or "unavailable", one per device
    // The list's cursor: the device last chosen, also when it failed to open.
    std::atomic<int> input_device_index{0};
    // The device the running capture reads, which is what the hub is told.
    std::atomic<int> delivering_device_index{0};
    // A device index the hub asked for, -1 for none.
    std::atomic<int> pending_device_index{-1};
    AudioFormat format;
    uint32_t buffer_frames = 0;
    std::unique_ptr<AudioCapture> capture;
    std::string uuid;
};

// Hands each captured buffer to the stream server while the sender runs;
// once a stop has begun, buffers are dropped unmetered and unsent.
CaptureCallback captured_samples_callback(SenderSession& session);

// Opens and starts `device` as the first capture. False with the message of
// the step that failed on stderr.
bool start_first_capture(SenderSession& session, int device);

// Make-before-break: the new capture runs before the old one stops, so the
// stream has no gap. False (old capture untouched) when index is out of range
// or the device fails to open or start; the failed device is then marked
// "unavailable" and keeps the list's cursor.
bool switch_input_device(SenderSession& session, int index);

// The sender's STATUS; its peaks are those since the last STATUS (taken).
HubStatusSnapshot make_sender_snapshot(StreamServer& stream);

// A select-device COMMAND for `uuid`: the index it asks for; -1 for anything else.
int select_device_request(const TWPacketHeader& header, const uint8_t* payload, size_t length, const std::string& uuid);
// The reporter's datagram handler: a request waits for the console loop.
void handle_hub_command(SenderSession& session, const TWPacketHeader& header, const uint8_t* payload, size_t length);

}  // namespace tw
