#pragma once
#include <atomic>

#include "common/reporter/hub_status_snapshot.hpp"
#include "common/status_view.hpp"
#include "receiver/sender_link.hpp"

namespace tw {

// The receiver's STATUS: the handshake's format (it does not follow a route
// switch), the current sender, the peaks since the last STATUS (taken), the
// packet counters and the mute flag.
HubStatusSnapshot make_receiver_snapshot(const StreamFormat& format, SenderTarget& target, StatusView& view,
                                         const std::atomic<bool>& muted);

}  // namespace tw
