#include "receiver/output_switch.hpp"

#include <cstdio>

namespace tw {

void set_view_device(StatusView& view, const std::string& name) {
    std::snprintf(view.device, sizeof view.device, "%s", name.c_str());
}

OutputSwitcher::OutputSwitcher(std::vector<DeviceInfo> devices, std::atomic<int>& playing, AudioFormat format,
                               uint32_t buffer_frames, std::function<PullCallback()> make_pull, StatusView& view,
                               PlaybackFactory factory)
    : devices_(std::move(devices)),
      status_(devices_.size()),
      playing_(playing),
      cursor_(playing.load()),
      format_(format),
      buffer_frames_(buffer_frames),
      make_pull_(std::move(make_pull)),
      view_(view),
      factory_(std::move(factory)) {}

bool OutputSwitcher::open_current() {
    const int i = playing_.load();
    if (i < 0 || static_cast<size_t>(i) >= devices_.size()) return false;
    playback_ = factory_();
    if (!playback_ || !playback_->open(devices_[i], format_, buffer_frames_)) {
        playback_.reset();
        return false;
    }
    return true;
}

bool OutputSwitcher::start_current() { return playback_ && playback_->start(make_pull_()); }

bool OutputSwitcher::switch_output_device(int index) {
    if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return false;
    cursor_ = index;
    std::unique_ptr<AudioPlayback> next = factory_();
    if (!next || !next->open(devices_[index], format_, buffer_frames_)) {
        status_[index] = "unavailable";
        return false;
    }
    if (!next->start(make_pull_())) {
        next->stop();
        status_[index] = "unavailable";
        return false;
    }
    if (playback_) playback_->stop();
    playback_ = std::move(next);
    playing_.store(index);
    status_[index].clear();
    set_view_device(view_, devices_[index].name);
    return true;
}

void OutputSwitcher::stop() {
    if (playback_) playback_->stop();
}

}  // namespace tw
