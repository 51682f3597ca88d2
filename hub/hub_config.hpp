#pragma once
// The hub's routes: for each receiver, the senders it should play. Callers only
// ever get copies (a Route, or a JSON document), never a reference into the
// list, so a whole-list replacement by another thread cannot pull data out
// from under them.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/route.hpp"

namespace tw {

// The routes table.
class HubConfig {
public:
    HubConfig() = default;
    HubConfig(const HubConfig&) = delete;
    HubConfig& operator=(const HubConfig&) = delete;

    // The first route whose receiver UUID matches byte for byte, copied.
    std::optional<Route> find_route(const std::string& receiver_uuid) const;
    // Every route, copied under one hold of the lock (for readers that need
    // many receivers' routes at once), assigned over what `out` holds so that
    // its storage is reused from one call to the next.
    void copy_routes(std::vector<Route>& out) const;
    // Puts a receiver's registered name (any bytes, empty too) into its route;
    // an unrouted receiver gets no route. Memory only: the file changes on save.
    void update_receiver_name(const std::string& receiver_uuid, const std::string& name);
    // {"routes": [...], "version": 1}; every route with all four members.
    nlohmann::json to_json() const;
    // Validates first, without the lock, then replaces the whole list. On
    // failure the list is unchanged and err (when given) holds the reason.
    // `replaced` (when given) receives the list that the new one replaced.
    bool apply_json(const nlohmann::json& document, std::string* err, std::vector<Route>* replaced = nullptr);
    // Keeps `path` for later saves and reads the routes from it, holding the
    // lock throughout. A missing or empty file gives no routes; a bad one is
    // moved aside. True in every case.
    bool load(const std::string& path);
    // Writes the routes to the kept path through a temporary file; false when
    // no path is known or the file could not be replaced.
    bool save();

private:
    nlohmann::json to_json_unlocked() const;  // mutex held by the caller

    // One lock for path and routes; nothing else is called while it is held.
    mutable std::mutex mutex;
    std::string path;
    std::vector<Route> routes;
    // Taken before `mutex`, so a waiting save copies the routes only once the
    // save before it is done and the file ends up at least as new.
    std::mutex save_mutex;
};

}  // namespace tw
