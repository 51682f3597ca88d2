#pragma once
// Reading a routes document (from the routes file or from the web console)
// into a route list.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/hub_config.hpp"

namespace tw {

// True when `document` is a routes document; then `out` is replaced by its
// routes. On failure `out` is untouched and `err` (when given) gets the first
// reason.
bool parse_routes(const nlohmann::json& document, std::vector<Route>& out, std::string* err);

}  // namespace tw
