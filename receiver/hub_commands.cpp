#include "receiver/hub_commands.hpp"

namespace tw {

void handle_hub_packet(const HubPacketTargets& t, const TWPacketHeader& header, const uint8_t* payload, size_t length) {
    if (read_header(header).type != kPacketCommand) {
        t.route.apply_route_update(header, payload, length);
        return;
    }
    CommandInfo c;
    if (!parse_command(payload, length, c) || c.uuid != t.own_uuid) return;
    switch (c.command) {
        case kCommandSelectDevice:
            // Checked against the device list when the main loop takes it.
            t.pending_device_index.store(c.value);
            break;
        case kCommandMute:
            t.muted.store(c.value != 0);
            break;
        default:
            break;
    }
}

}  // namespace tw
