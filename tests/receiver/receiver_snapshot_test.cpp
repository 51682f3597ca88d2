#include "receiver/receiver_snapshot.hpp"

#include <gtest/gtest.h>

#include "common/audio/peak_meter.hpp"

namespace tw {
namespace {

TEST(ReceiverSnapshot, ReportsTheCurrentSenderAndTheView) {
    StreamFormat format{44100, 1, 3};
    SenderTarget target;
    StatusView view;
    std::atomic<bool> muted{true};
    target.ip = "10.0.0.5";
    target.port = 4464;
    const int16_t frame[2] = {16384, -8192};
    meter_view(view, frame, 2, 2);
    take_peak(view.peak[0]);  // a redraw just before the STATUS
    take_peak(view.peak[1]);
    view.packets = 1000;
    view.lost = 4;

    HubStatusSnapshot s = make_receiver_snapshot(format, target, view, muted);
    EXPECT_EQ(s.role, 1);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.sample_rate, 44100u);
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.current_peer_ip, "10.0.0.5");
    EXPECT_EQ(s.current_peer_port, 4464);
    EXPECT_FLOAT_EQ(s.peak_l, 0.5f);
    EXPECT_FLOAT_EQ(s.peak_r, 0.25f);
    EXPECT_EQ(s.packets_rx, 1000u);
    EXPECT_EQ(s.packets_lost, 4u);
    EXPECT_TRUE(s.muted);
    EXPECT_FLOAT_EQ(make_receiver_snapshot(format, target, view, muted).peak_l, 0.0f) << "taken by the STATUS";

    // Idle after a route with no sender online.
    target.ip.clear();
    target.port = 0;
    muted = false;
    s = make_receiver_snapshot(format, target, view, muted);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.current_peer_ip, "");
    EXPECT_EQ(s.current_peer_port, 0);
    EXPECT_FALSE(s.muted);
    EXPECT_EQ(s.sample_rate, 44100u) << "the handshake's format stays";
}

}  // namespace
}  // namespace tw
