#pragma once
// Requests that a browser may carry to the hub on behalf of another site: a
// page the admin visits can send forms or scripts to the hub's address, and a
// name of that site's that resolves to the hub (DNS rebinding) makes the hub
// look like the site's own. The console's own page never meets these checks.
#include <optional>
#include <string>

#include "hub/web/http_types.hpp"

namespace tw {

// The refusal for a request that fails one of the rules, in this order:
// - "Host", when present, is an IP address, "localhost" or a name whose first
//   label is the hub's own (`host_label`'s first label, in any case);
// - "Origin", when present, is the hub's own origin: "http://" and the Host;
// - POST and PUT say "Content-Type: application/json" (parameters allowed),
//   which a page of another origin cannot send without the browser asking
//   the hub first.
// Empty when the request may go on.
std::optional<HttpResponse> refuse_foreign_request(const HttpRequest& request, const std::string& host_label);

}  // namespace tw
