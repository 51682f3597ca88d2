#include "hub/web/status_document.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/protocol/datagrams.hpp"
#include "hub/web/json_writer.hpp"

namespace tw {
namespace {

// One endpoint's device list as JSON text, for the version it was written from.
struct DevicesText {
    uint64_t version = 0;  // a version-0 list is always empty
    std::string text = "[]";
};

// What one document is built in. Every console asks twice a second for a
// document of about 1 KB per endpoint; copying into storage kept from the
// last request, instead of into fresh vectors of fresh strings, saves most of
// the allocating and freeing, and a device list is written again only when
// it has changed.
struct StatusScratch {
    std::vector<Endpoint> endpoints;     // the registry's records, UUID order
    std::vector<DevicesText> devices;    // by position in `endpoints`
    std::vector<const Endpoint*> order;  // by role, then name
    std::vector<Route> routes;
    std::unordered_map<std::string_view, const Route*> route_of;
    std::string aac_url;
    size_t last_size = 0;
};

// A few scratches for the requests that run at the same time; a request
// beyond them builds in a scratch of its own that goes when it is done.
class ScratchPool {
public:
    std::unique_ptr<StatusScratch> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return std::make_unique<StatusScratch>();
        std::unique_ptr<StatusScratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void give_back(std::unique_ptr<StatusScratch> s) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(s));
    }

private:
    static constexpr size_t kKept = 4;
    std::mutex mutex_;
    std::vector<std::unique_ptr<StatusScratch>> free_;
};

// Never destroyed: connection threads may still ask while the process ends.
ScratchPool& scratch_pool() {
    static ScratchPool* pool = new ScratchPool;
    return *pool;
}

const char* state_name(uint8_t state) {
    switch (state) {
        case kStateIdle:
            return "idle";
        case kStateConnecting:
            return "connecting";
        case kStateStreaming:
            return "streaming";
        case kStateError:
            return "error";
        default:
            return "unknown";
    }
}

void write_devices(JsonWriter& w, const std::vector<EndpointDevice>& devices) {
    w.begin_array();
    for (const EndpointDevice& d : devices)
        w.begin_object()
            .key("channels")
            .unsigned_integer(d.channels)
            .key("is_default")
            .boolean(d.is_default)
            .key("name")
            .string(d.name)
            .end_object();
    w.end_array();
}

const std::string& devices_text(DevicesText& cached, const Endpoint& e) {
    if (cached.version != e.devices_version) {
        JsonWriter w(cached.text.capacity());
        write_devices(w, e.devices);
        cached.text = w.take();
        cached.version = e.devices_version;
    }
    return cached.text;
}

// "http://IP:PORT/stream.aac": the sender's AAC server listens 1000 above
// its stream port.
const std::string& aac_url(std::string& url, const Endpoint& e) {
    char port[8];
    const unsigned aac_port = (static_cast<unsigned>(e.port) + 1000u) % 65536u;
    url.assign("http://");
    url += e.ip;
    url += ':';
    url.append(port, std::to_chars(port, port + sizeof port, aac_port).ptr);
    url += "/stream.aac";
    return url;
}

// One endpoint object, members in byte order with the role's own ones in
// their places.
void write_endpoint(JsonWriter& w, StatusScratch& s, const Endpoint& e, int64_t now_ms) {
    const HubStatusSnapshot& status = e.status;
    const bool sender = status.role == kRoleSender;
    const bool receiver = status.role == kRoleReceiver;
    const std::string& devices = devices_text(s.devices[static_cast<size_t>(&e - s.endpoints.data())], e);
    w.begin_object();
    if (receiver) {
        auto found = s.route_of.find(e.uuid);
        const Route* route = found == s.route_of.end() ? nullptr : found->second;
        w.key("assigned_fallbacks").begin_array();
        if (route)
            for (const std::string& f : route->fallback_sender_uuids) w.string(f);
        w.end_array();
        w.key("assigned_primary_uuid").string(route ? std::string_view(route->primary_sender_uuid) : "");
    }
    if (sender && e.aac_available && e.port != 0 && !e.ip.empty()) w.key("aac_url").string(aac_url(s.aac_url, e));
    w.key("channels").unsigned_integer(status.channels);
    w.key("current_peer_ip").string(status.current_peer_ip);
    w.key("current_peer_port").unsigned_integer(status.current_peer_port);
    w.key("hostname").string(e.hostname);
    if (sender) w.key("input_devices").raw(devices);
    w.key("ip").string(e.ip);
    w.key("last_seen_ms_ago").integer(now_ms - e.last_seen);
    if (receiver) w.key("muted").boolean(status.muted);
    w.key("name").string(e.name.empty() ? e.hostname : e.name);
    if (receiver) w.key("output_devices").raw(devices);
    w.key("packets_lost").unsigned_integer(status.packets_lost);
    w.key("packets_rx").unsigned_integer(status.packets_rx);
    w.key("peak_l").number(status.peak_l);
    w.key("peak_r").number(status.peak_r);
    w.key("port").unsigned_integer(e.port);
    w.key("role").string(sender ? "sender" : "receiver");
    w.key("sample_rate").unsigned_integer(status.sample_rate);
    if (sender || receiver) w.key("selected_device_index").integer(e.selected_device_index);
    w.key("state").string(state_name(status.state));
    w.key("uuid").string(e.uuid);
    w.key("uuid_collision").boolean(e.uuid_collision);
    w.key("uuid_collision_other_ip").string(e.uuid_collision_other_ip);
    w.end_object();
}

std::string build(StatusScratch& s, const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub) {
    registry.copy_all(s.endpoints);
    // Read after the copy, so no record is younger than `now`.
    const int64_t now_ms = registry.now_ms();
    s.devices.resize(s.endpoints.size());
    s.order.clear();
    for (const Endpoint& e : s.endpoints) s.order.push_back(&e);
    // Equal roles and names keep UUID order, so the document does not shuffle.
    std::sort(s.order.begin(), s.order.end(), [](const Endpoint* a, const Endpoint* b) {
        if (a->status.role != b->status.role) return a->status.role < b->status.role;
        if (int c = a->name.compare(b->name)) return c < 0;
        return a < b;
    });
    // One hold of the routes' lock for all receivers: with many receivers and
    // several consoles, one look-up per receiver made the lock the bottleneck.
    config.copy_routes(s.routes);
    s.route_of.clear();
    // The first route of a UUID counts, as in HubConfig::find_route.
    for (const Route& route : s.routes) s.route_of.emplace(route.receiver_uuid, &route);

    JsonWriter w(std::max(s.last_size + s.last_size / 8, 1024 + 1024 * s.endpoints.size()));
    w.begin_object();
    w.key("hub")
        .begin_object()
        .key("config_path")
        .string(hub.config_path)
        .key("hostname")
        .string(hub.host_label)
        .key("uptime_s")
        .integer((now_ms - hub.start_ms) / 1000)
        .key("uuid")
        .string(hub.uuid)
        .end_object();
    // Byte order puts "receivers" before "senders".
    w.key("receivers").begin_array();
    for (const Endpoint* e : s.order)
        if (e->status.role != kRoleSender) write_endpoint(w, s, *e, now_ms);
    w.end_array();
    w.key("senders").begin_array();
    for (const Endpoint* e : s.order)
        if (e->status.role == kRoleSender) write_endpoint(w, s, *e, now_ms);
    w.end_array();
    w.end_object();
    std::string out = w.take();
    s.last_size = out.size();
    return out;
}

}  // namespace

std::string status_document(const EndpointRegistry& registry, const HubConfig& config, const HubFacts& hub) {
    std::unique_ptr<StatusScratch> scratch = scratch_pool().take();
    std::string out = build(*scratch, registry, config, hub);
    // Only a scratch that was built in to the end goes back for the next request.
    scratch_pool().give_back(std::move(scratch));
    return out;
}

}  // namespace tw
