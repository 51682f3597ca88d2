#pragma once
// Moves playback to another output device, make-before-break: the new device
// is opened and started before the old one stops, so the ring is never left
// without a reader for longer than the switch.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/audio/audio_playback.hpp"
#include "common/audio/device_info.hpp"
#include "common/audio/pcm_frames.hpp"
#include "common/status_view.hpp"

namespace tw {

using PlaybackFactory = std::function<std::unique_ptr<AudioPlayback>()>;

class OutputSwitcher {
public:
    // `playing` is the index of the device that plays (the hub is told it);
    // the list's cursor starts there too.
    OutputSwitcher(std::vector<DeviceInfo> devices, std::atomic<int>& playing, AudioFormat format,
                   uint32_t buffer_frames, std::function<PullCallback()> make_pull, StatusView& view,
                   PlaybackFactory factory = create_playback);

    // Opens the playing device; false (nothing playing) when it fails.
    bool open_current();
    // Starts it with a pull callback; false when it fails.
    bool start_current();
    // True when the device at `index` now plays. A failed attempt leaves the
    // old device playing and the list's cursor on the tried row, marked
    // "unavailable"; an index outside the list changes nothing.
    bool switch_output_device(int index);
    void stop();

    const std::vector<DeviceInfo>& devices() const { return devices_; }
    const std::vector<std::string>& device_status() const { return status_; }
    int cursor() const { return cursor_; }
    int playing() const { return playing_.load(); }
    AudioPlayback* playback() const { return playback_.get(); }

private:
    std::vector<DeviceInfo> devices_;
    std::vector<std::string> status_;
    std::atomic<int>& playing_;
    int cursor_;
    AudioFormat format_;
    uint32_t buffer_frames_;
    std::function<PullCallback()> make_pull_;
    StatusView& view_;
    PlaybackFactory factory_;
    std::unique_ptr<AudioPlayback> playback_;
};

// Copies a device name into the view's fixed field, cut to fit.
void set_view_device(StatusView& view, const std::string& name);

}  // namespace tw
