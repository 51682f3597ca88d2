#include "receiver/receiver_snapshot.hpp"

#include "common/protocol/datagrams.hpp"

namespace tw {

HubStatusSnapshot make_receiver_snapshot(const StreamFormat& format, SenderTarget& target, StatusView& view,
                                         const std::atomic<bool>& muted) {
    HubStatusSnapshot s;
    s.role = kRoleReceiver;
    s.sample_rate = format.sample_rate;
    s.channels = format.channels;
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        s.current_peer_ip = target.ip;
        s.current_peer_port = target.port;
    }
    s.state = s.current_peer_ip.empty() ? kStateIdle : kStateStreaming;
    s.peak_l = take_peak(view.report_peak[0]);
    s.peak_r = take_peak(view.report_peak[1]);
    s.packets_rx = view.packets.load();
    s.packets_lost = view.lost.load();
    s.muted = muted.load();
    return s;
}

}  // namespace tw
