/*
 * Wraps the library's dump, whose default error handler throws on invalid UTF-8.
 */
#include "hub/json_text.hpp"

namespace tw {

std::string json_text(const nlohmann::json& document, int indent) {
    return document.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tw
