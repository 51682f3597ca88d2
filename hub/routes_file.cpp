#include "hub/routes_file.hpp"

namespace tw {

namespace {

bool fail(std::string* err, const char* message) {
    if (err) *err = message;
    return false;
}

}  // namespace

// Shape only for now: the UUID checks and the remaining rules of the routes
// file belong here too.
bool parse_routes(const nlohmann::json& document, std::vector<Route>& out, std::string* err) {
    if (!document.is_object()) return fail(err, "root is not an object");
    auto routes = document.find("routes");
    if (routes == document.end()) return fail(err, "missing 'routes'");
    if (!routes->is_array()) return fail(err, "'routes' is not an array");
    std::vector<Route> next;
    for (const nlohmann::json& item : *routes) {
        if (!item.is_object()) return fail(err, "route is not an object");
        auto receiver = item.find("receiver_uuid");
        if (receiver == item.end() || !receiver->is_string())
            return fail(err, "route missing string 'receiver_uuid'");
        Route r;
        r.receiver_uuid = receiver->get<std::string>();
        if (auto name = item.find("receiver_name"); name != item.end() && name->is_string())
            r.receiver_name = name->get<std::string>();
        if (auto primary = item.find("primary_sender_uuid"); primary != item.end() && primary->is_string())
            r.primary_sender_uuid = primary->get<std::string>();
        if (auto fallbacks = item.find("fallback_sender_uuids"); fallbacks != item.end()) {
            if (!fallbacks->is_array()) return fail(err, "'fallback_sender_uuids' is not an array");
            for (const nlohmann::json& f : *fallbacks) {
                if (!f.is_string()) return fail(err, "fallback entry is not a string");
                r.fallback_sender_uuids.push_back(f.get<std::string>());
            }
        }
        next.push_back(std::move(r));
    }
    out = std::move(next);
    return true;
}

}  // namespace tw
