#include "hub/routes_file.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "common/identity/uuid.hpp"
#include "common/platform/files.hpp"
#include "common/text/terminal_text.hpp"
#include "hub/hub_config.hpp"
#include "hub/json_text.hpp"

namespace tw {
namespace {

bool fail(std::string* err, const char* message) {
    if (err) *err = message;
    return false;
}

// The JSON library's conversion to int: floats truncate toward zero (out of
// range counts as not 1), integers keep their low 32 bits.
bool is_version_one(const nlohmann::json& v) {
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Casting a double outside the int32_t range is undefined, so such values are rejected
        // first; the negated test also catches NaN. 1.9 passes and truncates to 1.
        if (!(d > -2147483649.0 && d < 2147483648.0)) return false;
        return static_cast<int32_t>(d) == 1;
    }
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1 and it is accepted.
    if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>()) == 1;
    return static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>())) == 1;
}

// May leave r half filled on failure; parse_routes drops it then. A name or primary sender of
// another JSON type is skipped, whereas a fallback list of the wrong type rejects the route.
bool parse_route(const nlohmann::json& item, Route& r, std::string* err) {
    if (!item.is_object()) return fail(err, "route is not an object");
    auto receiver = item.find("receiver_uuid");
    if (receiver == item.end() || !receiver->is_string()) return fail(err, "route missing string 'receiver_uuid'");
    r.receiver_uuid = receiver->get<std::string>();
    if (!is_valid_uuid(r.receiver_uuid)) return fail(err, "route 'receiver_uuid' is not a valid UUID");
    if (auto name = item.find("receiver_name"); name != item.end() && name->is_string())
        r.receiver_name = name->get<std::string>();
    if (auto primary = item.find("primary_sender_uuid"); primary != item.end() && primary->is_string()) {
        r.primary_sender_uuid = primary->get<std::string>();
        if (!r.primary_sender_uuid.empty() && !is_valid_uuid(r.primary_sender_uuid))
            return fail(err, "'primary_sender_uuid' is not a valid UUID");
    }
    if (auto fallbacks = item.find("fallback_sender_uuids"); fallbacks != item.end()) {
        if (!fallbacks->is_array()) return fail(err, "'fallback_sender_uuids' is not an array");
        if (fallbacks->size() > 3) return fail(err, "max 3 fallback senders per route");
        for (const nlohmann::json& f : *fallbacks) {
            if (!f.is_string()) return fail(err, "fallback entry is not a string");
            std::string uuid = f.get<std::string>();
            if (!is_valid_uuid(uuid)) return fail(err, "fallback UUID is invalid");
            r.fallback_sender_uuids.push_back(std::move(uuid));
        }
    }
    return true;
}

// Moves a bad file aside and reports it; says so when it could not be moved.
// The path comes from the command line and the reason may quote the file.
void quarantine(const std::string& path, int64_t unix_seconds, const char* what, const std::string& reason) {
    std::string broken = quarantine_name(path, unix_seconds);
    const std::string shown_reason = terminal_safe(reason), shown_path = terminal_safe(broken);
    if (files::rename_no_replace(path, broken))
        std::fprintf(stderr, "hub_config: %s (%s); moved bad file to %s\n", what, shown_reason.c_str(),
                     shown_path.c_str());
    else
        std::fprintf(stderr, "hub_config: %s (%s); could not move bad file to %s, left in place\n", what,
                     shown_reason.c_str(), shown_path.c_str());
}

int64_t wall_clock_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool parse_routes(const nlohmann::json& document, std::vector<Route>& out, std::string* err) {
    if (!document.is_object()) return fail(err, "root is not an object");
    auto version = document.find("version");
    if (version == document.end()) return fail(err, "missing 'version'");
    if (!version->is_number()) return fail(err, "'version' is not a number");
    if (!is_version_one(*version)) return fail(err, "unsupported schema version");
    auto routes = document.find("routes");
    if (routes == document.end()) return fail(err, "missing 'routes'");
    if (!routes->is_array()) return fail(err, "'routes' is not an array");
    std::vector<Route> next;
    // A set keeps the duplicate check linear: a hand-written file may hold
    // a great many routes.
    std::unordered_set<std::string> receivers;
    receivers.reserve(routes->size());
    for (const nlohmann::json& item : *routes) {
        Route r;
        if (!parse_route(item, r, err)) return false;
        if (!receivers.insert(r.receiver_uuid).second) return fail(err, "duplicate receiver_uuid in routes");
        next.push_back(std::move(r));
    }
    out = std::move(next);
    return true;
}

std::string routes_file_text(const nlohmann::json& document) { return json_text(document, 2); }

std::string quarantine_name(const std::string& path, int64_t unix_seconds) {
    // For "r.json" and 1700000000 this gives "r.json.broken-1700000000".
    return path + ".broken-" + std::to_string(unix_seconds);
}

void load_routes_file(const std::string& path, std::vector<Route>& out, int64_t unix_seconds) {
    // Cleared first, so each early return below leaves no routes.
    out.clear();
    std::optional<std::string> text = files::read_regular_file(path);
    if (!text || text->empty()) return;

    nlohmann::json document;
    try {
        document = nlohmann::json::parse(*text);
    } catch (const std::exception& e) {
        quarantine(path, unix_seconds, "parse error", e.what());
        return;
    }
    std::string err;
    std::vector<Route> routes;
    if (!parse_routes(document, routes, &err)) {
        quarantine(path, unix_seconds, "validation failed", err);
        return;
    }
    out = std::move(routes);
}

bool write_file_replacing(const std::string& path, const std::string& text) {
    // Kept in the target's folder, since a rename can replace a file in one step only within one
    // file system. The name is fixed, so two writers to one path must not overlap; HubConfig::save
    // holds save_mutex for this.
    const std::string tmp = path + ".tmp";
    if (!files::write_synced(tmp, text) || !files::rename_replacing(tmp, path)) {
        files::remove_file(tmp);
        return false;
    }
    // The rename is done; a folder that cannot be synced does not undo it.
    files::sync_parent_dir(path);
    return true;
}

// Stores the path even when no routes could be read, so save has a target afterwards. The result
// is true for a bad file too.
bool HubConfig::load(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex);
    path = file;
    load_routes_file(path, routes, wall_clock_seconds());
    return true;
}

bool HubConfig::save() {
    // Held from the copy to the rename: otherwise a slower save could put older routes over newer
    // ones. It is taken before mutex, an order to keep wherever both are held.
    std::lock_guard<std::mutex> saving(save_mutex);
    std::string file;
    nlohmann::json document;
    {
        // Released before the disk write, so other users of the configuration wait only for the
        // copy.
        std::lock_guard<std::mutex> lock(mutex);
        if (path.empty()) return false;
        file = path;
        document = to_json_unlocked();
    }
    return write_file_replacing(file, routes_file_text(document));
}

}  // namespace tw
