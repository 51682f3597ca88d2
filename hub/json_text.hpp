#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace tw {

// A JSON document as text. Non-ASCII is written as UTF-8; a string that is not
// valid UTF-8 (a registered name can hold any bytes) gets U+FFFD for each bad
// sequence instead of making the whole serialisation fail. indent -1: one line.
std::string json_text(const nlohmann::json& document, int indent = -1);

}  // namespace tw
