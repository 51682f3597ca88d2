#include "sender/sender_session.hpp"

#include <cstdio>

namespace tw {

CaptureCallback captured_samples_callback(SenderSession& session) {
    std::atomic<bool>& running = session.running;
    StreamServer& stream = session.stream;
    return [&running, &stream](const int16_t* samples, size_t frames) {
        if (!running.load()) return;
        stream.push_samples(samples, static_cast<int>(static_cast<uint32_t>(stream.channels() * frames)));
    };
}

bool start_first_capture(SenderSession& session, int device) {
    std::unique_ptr<AudioCapture> capture = session.create_capture();
    if (!capture->open(session.devices[static_cast<size_t>(device)], session.format, session.buffer_frames)) {
        std::fputs("Failed to open capture device\n", stderr);
        return false;
    }
    if (!capture->start(captured_samples_callback(session))) {
        std::fputs("Failed to start capture\n", stderr);
        return false;
    }
    session.capture = std::move(capture);
    session.delivering_device_index.store(device);
    return true;
}

bool switch_input_device(SenderSession& session, int index) {
    if (index < 0 || static_cast<size_t>(index) >= session.devices.size()) return false;
    const size_t i = static_cast<size_t>(index);
    session.input_device_index.store(index);
    std::unique_ptr<AudioCapture> next = session.create_capture();
    if (!next->open(session.devices[i], session.format, session.buffer_frames)) {
        session.device_status[i] = "unavailable";
        return false;
    }
    if (!next->start(captured_samples_callback(session))) {
        next->stop();
        session.device_status[i] = "unavailable";
        return false;
    }
    // Both deliver for a moment; the stream server serialises their pushes.
    if (session.capture) session.capture->stop();
    session.capture = std::move(next);
    session.delivering_device_index.store(index);
    session.device_status[i].clear();
    std::snprintf(session.view.device, sizeof session.view.device, "%s", session.devices[i].name.c_str());
    return true;
}

HubStatusSnapshot make_sender_snapshot(StreamServer& stream) {
    HubStatusSnapshot s;
    s.role = kRoleSender;
    s.state = stream.subscriber_count() > 0 ? kStateStreaming : kStateIdle;
    s.sample_rate = stream.sample_rate();
    s.channels = stream.channels();
    if (StatusView* view = stream.status()) {
        s.peak_l = take_peak(view->report_peak[0]);
        s.peak_r = take_peak(view->report_peak[1]);
        s.packets_rx = view->packets.load();
        s.packets_lost = view->lost.load();
    }
    return s;
}

int select_device_request(const TWPacketHeader& header, const uint8_t* payload, size_t length,
                          const std::string& uuid) {
    CommandInfo c;
    if (header.type != kPacketCommand || !parse_command(payload, length, c)) return -1;
    if (c.uuid != uuid || c.command != kCommandSelectDevice) return -1;
    return c.value;
}

void handle_hub_command(SenderSession& session, const TWPacketHeader& header, const uint8_t* payload, size_t length) {
    const int index = select_device_request(header, payload, length, session.uuid);
    if (index >= 0) session.pending_device_index.store(index);
}

}  // namespace tw
